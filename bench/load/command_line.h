// Flags of the load tools: "--name value" or "--name=value"; a flag without a value is "true".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

class CommandLine {
 public:
  CommandLine(int argc, char** argv);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string String(const std::string& name, const std::string& fallback) const;
  long long Int(const std::string& name, long long fallback) const;
  double Double(const std::string& name, double fallback) const;
  // A comma-separated list of integers, e.g. "1000,10000".
  std::vector<long long> IntList(const std::string& name) const;
  std::vector<double> DoubleList(const std::string& name) const;
  // Flags that were given but never asked for; a tool reports them as errors.
  std::vector<std::string> Unknown(const std::vector<std::string>& known) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench
