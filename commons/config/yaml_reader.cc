// The YAML reader: yaml-cpp gives the node tree; scalars are resolved here by the YAML 1.1 rules,
// because yaml-cpp's own conversions differ from them (booleans, octal, "_" separators,
// fractions into integers).
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "commons/config/reader_support.h"
#include "commons/config/readers.h"

namespace commons::config {
namespace {

// Aliases can make a node tree cyclic or exponentially large; these bound the work.
constexpr int kMaxDepth = 1000;
// Counts visits, not distinct nodes: a node reached through ten aliases counts ten times.
constexpr size_t kMaxNodes = 1000000;

enum class Resolved { Null, Bool, Int, Float, Str };

// The kind tells which other members hold a value. An Int is kept as sign and magnitude so that
// one form covers both UINT64_MAX and INT64_MIN. The default Str is what a quoted scalar keeps.
struct Scalar {
  Resolved kind = Resolved::Str;
  bool boolean = false;
  bool negative = false;
  uint64_t magnitude = 0;  // Int
  double number = 0;       // Float
};

// The match is exact, so the caller lists each accepted spelling: "yes" and "YES" are booleans,
// "yEs" stays a string.
bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// Digits of `s` in `base`, all of them; false on any other character or overflow.
bool ParseDigits(std::string_view s, int base, uint64_t& out) {
  // Without this a lone sign, whose body is empty, would read as the integer 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Letters up to f pass the step above in any base; this test rejects them outside base 16, and
    // also an 8 in octal.
    if (d >= base) return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes; the digit 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Returns i unchanged when no digit stands there; the callers compare the two to detect a missing
// digit run.
size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intEnd = SkipDigits(s, i);
  if (intEnd > i) {
    i = intEnd;
    // Digits after the point are optional here, so "1." is a float. Without leading digits they
    // are required, so "." alone is not.
    if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1);
  } else {
    if (i >= s.size() || s[i] != '.') return false;
    size_t fracEnd = SkipDigits(s, i + 1);
    if (fracEnd == i + 1) return false;
    i = fracEnd;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expEnd = SkipDigits(s, i);
    // An exponent needs at least one digit: "1e" and "1e+" stay strings.
    if (expEnd == i) return false;
    i = expEnd;
  }
  return i == s.size();
}

// The YAML 1.1 resolution of a plain scalar.
Scalar Resolve(const std::string& text) {
  Scalar r;
  // The empty text ends here, so text[0] further down is always a real character.
  if (OneOf(text, {"~", "null", "Null", "NULL", ""})) {
    r.kind = Resolved::Null;
    return r;
  }
  if (OneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    r.kind = Resolved::Bool;
    r.boolean = true;
    return r;
  }
  if (OneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    r.kind = Resolved::Bool;
    return r;
  }
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.kind = Resolved::Float;
    r.number = HUGE_VAL;
    return r;
  }
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) {
    r.kind = Resolved::Float;
    r.number = -HUGE_VAL;
    return r;
  }
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) {
    r.kind = Resolved::Float;
    r.number = NAN;
    return r;
  }
  char first = text[0];
  // Only these characters can start a number. Other text leaves as Str, including text with a
  // leading underscore such as "_1".
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9'))) return r;

  // Separators are dropped from a copy only: "1_000" resolves to 1000, while a text destination
  // still receives the scalar as written.
  std::string plain;
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  // body is a view into plain, so plain must not change while body is in use.
  std::string_view body = plain;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool isInt = false;
  // The size test asks for a digit after the prefix. The sign is already off, so "-0x1F" gives
  // magnitude 31 with negative set. A bare "0x" fails the octal branch and the float test and
  // stays a string.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    isInt = ParseDigits(body.substr(2), 16, magnitude);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    isInt = ParseDigits(body.substr(2), 2, magnitude);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    isInt = ParseDigits(body.substr(2), 8, magnitude);
  } else if (body.size() > 1 && body[0] == '0') {
    // A leading zero means octal: "010" is 8. "08" has no octal reading, so it falls through to
    // the float test and becomes 8.0, which an integer destination still takes as 8. A single "0"
    // goes to the decimal branch.
    isInt = ParseDigits(body.substr(1), 8, magnitude);
  } else {
    isInt = ParseDigits(body, 10, magnitude);
  }
  if (isInt) {
    r.kind = Resolved::Int;
    r.negative = negative;
    r.magnitude = magnitude;
    return r;
  }
  // Also catches decimal integers too large for 64 bits. The check comes before strtod because
  // strtod stops at the first character it cannot use and would read "1.2.3" as 1.2.
  if (IsDecimalFloat(plain)) {
    r.kind = Resolved::Float;
    r.number = std::strtod(plain.c_str(), nullptr);
  }
  return r;
}

std::string TagName(const Scalar& s) {
  switch (s.kind) {
    case Resolved::Null:
      return "!!null";
    case Resolved::Bool:
      return "!!bool";
    case Resolved::Int:
      return "!!int";
    case Resolved::Float:
      return "!!float";
    case Resolved::Str:
      return "!!str";
  }
  return "!!str";
}

// yaml-cpp gives the tag "?" to an untagged plain scalar and "!" to a quoted one, so quoted or
// explicitly tagged scalars are not resolved.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// A key of a record for this reader, possibly inside inline embedded records.
struct YAMLField {
  std::string key;
  // Steps from the outermost record to the field itself, which is last; DecodeMapping applies them
  // in this order to find the address.
  std::vector<const FieldInfo*> path;
};

// Flattens inline records into one key list. The path is a stack shared by the recursion: each
// field is pushed before its subtree and popped after it, and every entry in out keeps its own
// copy.
void CollectFields(const Record& record, std::vector<const FieldInfo*>& path, int depth,
                   std::vector<YAMLField>& out) {
  // Ends the descent when a record inlines itself, directly or through others.
  if (depth > 64) return;
  for (const FieldInfo& f : record.fields) {
    std::string_view tag = f.Tag("yaml");
    if (tag == "-") continue;
    size_t comma = tag.find(',');
    std::string_view key = tag.substr(0, comma);
    bool isInline = false;
    // Splits what follows the key at commas. The tag "name,inline" gives the key "name" and one
    // flag; a tag without a comma is all key.
    for (std::string_view flags = comma == std::string_view::npos ? "" : tag.substr(comma + 1);
         !flags.empty();) {
      size_t next = flags.find(',');
      if (flags.substr(0, next) == "inline") isInline = true;
      flags = next == std::string_view::npos ? "" : flags.substr(next + 1);
    }
    path.push_back(&f);
    if (isInline && f.type().kind == Kind::Record) {
      CollectFields(f.type().record(), path, depth + 1, out);
    } else {
      YAMLField y;
      if (key.empty()) {
        // Without a key in the tag, the field name in ASCII lower case is used, so MaxInFlight is
        // found as "maxinflight".
        for (char c : f.name) y.key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      } else {
        y.key = key;
      }
      y.path = path;
      bool duplicate = false;
      // The first field to claim a key keeps it, so declaration order decides between an outer
      // field and an inlined one.
      for (const YAMLField& other : out) duplicate = duplicate || other.key == y.key;
      if (!duplicate) out.push_back(std::move(y));
    }
    path.pop_back();
  }
}

// Holds the work limits for one document. Decode is the entry for each value and wraps DecodeValue
// with the counters; records go on to DecodeMapping, which counts again, so a nested record uses
// two levels of depth.
class Decoder {
 public:
  errors::Error Decode(const YAML::Node& node, const Type& type, void* value) {
    if (++nodes_ > kMaxNodes) return errors::New("yaml: document too large after alias expansion");
    if (depth_ >= kMaxDepth) return errors::New("yaml: document nested too deeply");
    ++depth_;
    errors::Error err = DecodeValue(node, type, value);
    // Reached on success and on error alike. The limit checks return before the increment, so
    // depth_ stays balanced.
    --depth_;
    return err;
  }

 private:
  errors::Error DecodeValue(const YAML::Node& node, const Type& type, void* value) {
    // Handled before the kind is looked at, so a null blanks any destination and a reference gets
    // no storage for it.
    if (node.IsNull()) {
      type.setBlank(value);
      return {};
    }
    switch (type.kind) {
      case Kind::Text:
      case Kind::Bool:
      case Kind::Int:
      case Kind::Uint:
      case Kind::Float:
        return DecodeScalar(node, type, value);
      case Kind::Record:
        return DecodeRecord(node, type, value);
      case Kind::Reference:
        // Goes through Decode rather than DecodeValue so that a chain of references also counts
        // against the limits.
        return Decode(node, type.element(), type.emplace(value));
      case Kind::List:
        return DecodeList(node, type, value);
      case Kind::Other:
        return Mismatch(node, "", type);
    }
    return {};
  }

  static std::string Describe(const YAML::Node& node) {
    if (node.IsMap()) return "!!map";
    if (node.IsSequence()) return "!!seq";
    return "";
  }

  static errors::Error Mismatch(const YAML::Node& node, const std::string& tag, const Type& type) {
    std::string what = tag.empty() ? Describe(node) : tag;
    // yaml-cpp counts lines from 0.
    std::string text =
        "yaml: line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " + what;
    if (node.IsScalar()) text += " `" + node.Scalar() + "`";
    text += " into " + std::string(type.name);
    return errors::New(text);
  }

  errors::Error DecodeScalar(const YAML::Node& node, const Type& type, void* value) {
    if (!node.IsScalar()) return Mismatch(node, "", type);
    const std::string& text = node.Scalar();
    // Text takes the scalar before resolution, so an unquoted yes or 010 arrives unchanged.
    if (type.kind == Kind::Text) {
      *static_cast<std::string*>(value) = text;
      return {};
    }
    Scalar s;
    if (IsPlain(node)) s = Resolve(text);
    switch (type.kind) {
      case Kind::Bool:
        if (s.kind != Resolved::Bool) return Mismatch(node, TagName(s), type);
        *static_cast<bool*>(value) = s.boolean;
        return {};
      case Kind::Int:
      case Kind::Uint: {
        bool stored = false;
        if (s.kind == Resolved::Int) {
          if (!s.negative) {
            stored = detail::StoreUnsigned(type, value, s.magnitude);
          } else if (s.magnitude == 0) {
            stored = detail::StoreUnsigned(type, value, 0);
          } else if (s.magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
            // For -9223372036854775808 the magnitude is 2^63, one more than INT64_MAX. Subtracting
            // it from 0 wraps to 2^63 again, whose bits as int64_t are INT64_MIN; negating a
            // signed value would overflow.
            stored = detail::StoreSigned(type, value, static_cast<int64_t>(0 - s.magnitude));
          }
        } else if (s.kind == Resolved::Float && std::isfinite(s.number)) {
          // Fractions are cut toward zero: 2.9 gives 2, and -0.5 gives -0.0, which equals 0 and
          // takes the first branch.
          double t = std::trunc(s.number);
          if (t == 0) {
            // The bounds keep the casts below defined. 2^64 is excluded because it is one past
            // UINT64_MAX, which a double cannot hold exactly; -2^63 is exact and allowed.
            stored = detail::StoreUnsigned(type, value, 0);
          } else if (t > 0 && t < 18446744073709551616.0) {
            stored = detail::StoreUnsigned(type, value, static_cast<uint64_t>(t));
          } else if (t < 0 && t >= -9223372036854775808.0) {
            stored = detail::StoreSigned(type, value, static_cast<int64_t>(t));
          }
        }
        if (!stored) return Mismatch(node, TagName(s), type);
        return {};
      }
      case Kind::Float: {
        bool stored = false;
        if (s.kind == Resolved::Int) {
          // Magnitudes above 2^53 may be rounded here.
          double m = static_cast<double>(s.magnitude);
          stored = detail::StoreFloat(type, value, s.negative ? -m : m);
        } else if (s.kind == Resolved::Float) {
          stored = detail::StoreFloat(type, value, s.number);
        }
        if (!stored) return Mismatch(node, TagName(s), type);
        return {};
      }
      default:
        return Mismatch(node, TagName(s), type);
    }
  }

  errors::Error DecodeRecord(const YAML::Node& node, const Type& type, void* value) {
    if (!node.IsMap()) return Mismatch(node, node.IsScalar() ? "!!str" : "", type);
    std::vector<YAMLField> fields;
    std::vector<const FieldInfo*> path;
    CollectFields(type.record(), path, 0, fields);
    return DecodeMapping(node, fields, type, value);
  }

  errors::Error DecodeMapping(const YAML::Node& node, const std::vector<YAMLField>& fields,
                              const Type& type, void* value) {
    // Merge calls this function directly, not through Decode, so the limits are checked here too;
    // otherwise aliased merges would go uncounted.
    if (++nodes_ > kMaxNodes) return errors::New("yaml: document too large after alias expansion");
    if (depth_ >= kMaxDepth) return errors::New("yaml: document nested too deeply");
    ++depth_;
    errors::Error err;
    for (auto it = node.begin(); it != node.end() && !err; ++it) {
      // Copies: the iterator's pair is a temporary, its members die with it.
      YAML::Node key = it->first;
      YAML::Node item = it->second;
      if (!key.IsScalar()) continue;
      // Only a plain << merges; a quoted "<<" is looked up like any other key.
      if (IsPlain(key) && key.Scalar() == "<<") {
        err = Merge(item, fields, type, value);
        continue;
      }
      for (const YAMLField& f : fields) {
        if (f.key != key.Scalar()) continue;
        void* target = value;
        for (const FieldInfo* step : f.path) target = step->access(target);
        err = Decode(item, f.path.back()->type(), target);
        break;
      }
    }
    --depth_;
    return err;
  }

  // "<<": a mapping, or a sequence of mappings of which the earlier ones win.
  errors::Error Merge(const YAML::Node& node, const std::vector<YAMLField>& fields,
                      const Type& type, void* value) {
    if (node.IsMap()) return DecodeMapping(node, fields, type, value);
    bool allMaps = node.IsSequence();
    for (size_t i = 0; allMaps && i < node.size(); ++i) allMaps = node[i].IsMap();
    if (allMaps) {
      // Runs from last to first because later writes overwrite earlier ones. The test precedes the
      // decrement, so the unsigned index stops at 0 and an empty sequence does nothing.
      for (size_t i = node.size(); i-- > 0;) {
        if (errors::Error err = DecodeMapping(node[i], fields, type, value)) return err;
      }
      return {};
    }
    return errors::New("yaml: line " + std::to_string(node.Mark().line + 1) +
                       ": map merge requires map or sequence of maps as the value");
  }

  errors::Error DecodeList(const YAML::Node& node, const Type& type, void* value) {
    if (!node.IsSequence()) return Mismatch(node, node.IsScalar() ? "!!str" : "", type);
    // Blanked first so that elements from before do not show through where the new ones leave
    // fields out.
    type.setBlank(value);
    type.resize(value, node.size());
    const Type& element = type.element();
    for (size_t i = 0; i < node.size(); ++i) {
      if (errors::Error err = Decode(node[i], element, type.at(value, i))) return err;
    }
    return {};
  }

  int depth_ = 0;
  size_t nodes_ = 0;
};

}  // namespace

errors::Error DecodeYAML(Target target, std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::New("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  // Walking the tree can throw as well, so it has its own handler and the caller gets an Error
  // instead of an exception.
  try {
    return Decoder().Decode(root, *target.type, target.value);
  } catch (const std::exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace commons::config
