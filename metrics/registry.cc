/*
 * Keeps metric families in the order they were added and writes them as Prometheus text. Each Add
 * method appends a family, and those for counters, gauges and histograms return a reference
 * through which callers count without coming back to the registry. Render walks the list under the
 * mutex and picks the output form from the type each family's variant holds. An Add method sets
 * that variant after the mutex is released, so all families must be in place before another thread
 * renders.
 */
#include "metrics/registry.h"

#include <charconv>
#include <cmath>
#include <variant>

namespace metrics {
namespace {

// Label values escape backslash, double quote and newline; help texts backslash and newline.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  // The text is walked once, so a backslash added here is not escaped again.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quotes && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// Pairs names and values by index, so there must be at least as many values as names: a, b with 1,
// 2 gives {a="1",b="2"}. Without names even the braces are left out.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values) {
  if (names.empty()) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string FormatValue(double value) {
  // These have no exponent, so they must be dealt with before the parsing below, where std::stoi
  // would throw.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals in the usual range, so bucket bounds read as written ("0.0005", "10").
  char buffer[400];
  // Written in scientific form first to learn the decimal exponent: 0.0005 gives "5e-04", and -4
  // is still in range, so it is written again as "0.0005". 0.00001 gives "1e-05" and is returned
  // like that.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string scientific(buffer, end);
  int exponent = std::stoi(scientific.substr(scientific.find('e') + 1));
  if (exponent < -4 || exponent >= 21) return scientific;
  auto [fixedEnd, fixedEc] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  return std::string(buffer, fixedEnd);
}

// The heading texts of one family and its value, of exactly one kind. monostate is the state
// between add and the assignment in the calling Add method.
struct Registry::family {
  std::string name;
  std::string help;
  std::string type;
  std::variant<std::monostate, std::unique_ptr<Counter>, std::unique_ptr<Gauge>,
               std::unique_ptr<CounterVec>, std::unique_ptr<Histogram>, std::function<double()>>
      value;
};

// Both are defined here because destroying the unique_ptrs in families_ needs the complete family
// type, which the header only declares.
Registry::Registry() = default;
Registry::~Registry() = default;

CounterVec::CounterVec(std::vector<std::string> labelNames,
                       std::vector<std::vector<std::string>> series)
    : labelNames_(std::move(labelNames)), series_(std::move(series)) {
  // One counter per tuple at the same index, which At, Find and Render depend on. The parameter
  // has been moved from by now, so the size comes from the member.
  for (size_t i = 0; i < series_.size(); ++i) counters_.push_back(std::make_unique<Counter>());
}

Counter* CounterVec::Find(std::initializer_list<std::string_view> values) {
  for (size_t i = 0; i < series_.size(); ++i) {
    // Skipping tuples of another length also keeps series_[i][j] in range in the comparison below.
    if (series_[i].size() != values.size()) continue;
    bool same = true;
    size_t j = 0;
    for (std::string_view v : values) same = same && series_[i][j++] == v;
    if (same) return counters_[i].get();
  }
  return nullptr;
}

// The list holds pointers, so the returned reference stays valid when later additions make it
// grow. Names are not compared with earlier ones; keeping them distinct is up to the caller.
Registry::family& Registry::add(std::string name, std::string help, std::string type) {
  std::lock_guard lock(mu_);
  families_.push_back(std::make_unique<family>());
  family& f = *families_.back();
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = std::move(type);
  return f;
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  family& f = add(std::move(name), std::move(help), "counter");
  auto counter = std::make_unique<Counter>();
  // Taken before the move: only the unique_ptr changes hands, the counter stays at its address.
  // The Add methods below do the same.
  Counter& ref = *counter;
  f.value = std::move(counter);
  return ref;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  family& f = add(std::move(name), std::move(help), "gauge");
  auto gauge = std::make_unique<Gauge>();
  Gauge& ref = *gauge;
  f.value = std::move(gauge);
  return ref;
}

CounterVec& Registry::AddCounterVec(std::string name, std::string help,
                                    std::vector<std::string> labelNames,
                                    std::vector<std::vector<std::string>> series) {
  family& f = add(std::move(name), std::move(help), "counter");
  auto vec = std::make_unique<CounterVec>(std::move(labelNames), std::move(series));
  CounterVec& ref = *vec;
  f.value = std::move(vec);
  return ref;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  family& f = add(std::move(name), std::move(help), "histogram");
  auto histogram = std::make_unique<Histogram>(std::move(bounds));
  Histogram& ref = *histogram;
  f.value = std::move(histogram);
  return ref;
}

void Registry::AddFunction(std::string name, std::string help, std::string type,
                           std::function<double()> read) {
  family& f = add(std::move(name), std::move(help), std::move(type));
  // Called during each Render with the mutex held, so the function must not call back into this
  // registry, and whatever it refers to must live as long as the registry.
  f.value = std::move(read);
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& fp : families_) {
    const family& f = *fp;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
    // get_if gives null unless the variant holds that type, so at most one branch runs.
    if (auto* counter = std::get_if<std::unique_ptr<Counter>>(&f.value)) {
      AppendSample(out, f.name, std::to_string((*counter)->Value()));
    } else if (auto* gauge = std::get_if<std::unique_ptr<Gauge>>(&f.value)) {
      AppendSample(out, f.name, std::to_string((*gauge)->Value()));
    } else if (auto* read = std::get_if<std::function<double()>>(&f.value)) {
      AppendSample(out, f.name, FormatValue((*read)()));
    } else if (auto* vec = std::get_if<std::unique_ptr<CounterVec>>(&f.value)) {
      const CounterVec& v = **vec;
      for (size_t i = 0; i < v.Series().size(); ++i) {
        // The labels are made part of the sample's name, and AppendSample then writes name and
        // value alike for all kinds.
        std::string series = f.name;
        AppendLabels(series, v.LabelNames(), v.Series()[i]);
        AppendSample(out, series, std::to_string(v.At(i).Value()));
      }
    } else if (auto* histogram = std::get_if<std::unique_ptr<Histogram>>(&f.value)) {
      // Buckets, sum and count are all printed from this one snapshot.
      Histogram::Snapshot s = (*histogram)->Read();
      // Goes one step past the bounds for the "+Inf" bucket, so cumulative must have one entry
      // more than bounds: 14 bounds give 15 bucket lines.
      for (size_t i = 0; i <= s.bounds.size(); ++i) {
        std::string le = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
        std::string series = f.name + "_bucket{le=\"" + le + "\"}";
        AppendSample(out, series, std::to_string(s.cumulative[i]));
      }
      AppendSample(out, f.name + "_sum", FormatValue(s.sum));
      // The last cumulative entry covers all observations, so the count equals the "+Inf" bucket,
      // as the format requires.
      AppendSample(out, f.name + "_count", std::to_string(s.cumulative.back()));
    }
  }
  return out;
}

}  // namespace metrics
