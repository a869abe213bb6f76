// A set of metric families defined once at start-up and rendered in the Prometheus text
// exposition format (version 0.0.4). Modules that count hold references to the values and never
// see the format.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counter.h"

namespace metrics {

// A counter family with one series per label-value tuple, all given when it is defined, so no
// peer's input can add a series.
class CounterVec {
 public:
  CounterVec(std::vector<std::string> labelNames, std::vector<std::vector<std::string>> series);
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // The series at `index` in the order given at definition.
  Counter& At(size_t index) { return *counters_[index]; }
  // The series with exactly these label values, or null.
  Counter* Find(std::initializer_list<std::string_view> values);

  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  const std::vector<std::vector<std::string>>& Series() const { return series_; }
  const Counter& At(size_t index) const { return *counters_[index]; }

 private:
  std::vector<std::string> labelNames_;
  std::vector<std::vector<std::string>> series_;
  std::vector<std::unique_ptr<Counter>> counters_;
};

// Families are added during start-up; Render may run at any time after, from any thread, and
// the values returned stay valid for the registry's life.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  CounterVec& AddCounterVec(std::string name, std::string help, std::vector<std::string> labelNames,
                            std::vector<std::vector<std::string>> series);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  // A figure read only when rendered; `type` is "gauge" or "counter".
  void AddFunction(std::string name, std::string help, std::string type,
                   std::function<double()> read);

  // Every family with its # HELP and # TYPE lines, in the order added.
  std::string Render() const;

 private:
  struct family;

  family& add(std::string name, std::string help, std::string type);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<family>> families_;
};

// The number as the exposition format writes it: shortest round-trip form, "+Inf", "-Inf",
// "NaN". Public for tests.
std::string FormatValue(double value);

}  // namespace metrics
