// The configuration loader: fills a described record from configuration files (JSON, TOML or
// YAML, each perhaps overlaid by a file for the current environment), then field by field from
// environment variables holding YAML text, then from `default` tags, and checks `required` tags.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commons/config/record.h"
#include "errors/error.h"

namespace commons::config {

// The loader's own settings.
struct Config {
  std::string Environment;  // environment name; empty: from CONFIGOR_ENV or the program path
  // First part of variable names; empty: from CONFIGOR_ENV_PREFIX; "-": no prefix.
  std::string ENVPrefix;
};

// What a load can tell a person checking a configuration, beyond its failure's text.
struct LoadReport {
  // Where the failure came from: the file being decoded or the variable being read, and the key
  // path within it ("gRpc.Port"); each empty when not known.
  std::string FailedIn;
  std::string FailedKey;
  // Keys of the configuration files that name no field, which the loader skips.
  struct UnknownKey {
    std::string File;
    std::string Key;      // the path as written, "shutdown.DrainTimout"
    std::string Nearest;  // a known key of the same record close to it, or empty
  };
  std::vector<UnknownKey> UnknownKeys;
};

// Records the program path as started (argv[0]) for the environment-name rule. Until it is
// called, the first element of /proc/self/cmdline stands in.
void SetProgramPath(std::string path);

class Configurator {
 public:
  // With settings of its own, both empty.
  Configurator();
  // Reads `settings`, which must outlive the Configurator.
  explicit Configurator(const Config& settings);
  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // Fills `config` from `files` (in that order of precedence: an earlier file overrides a later
  // one), the environment and the defaults. The record is never cleared; on failure it keeps
  // whatever was stored before the failure.
  // With `report`, also tells where a failure came from and which keys were skipped; the
  // outcome is the same as without it.
  template <class T>
  errors::Error Load(T& config, const std::vector<std::string>& files = {},
                     LoadReport* report = nullptr) const {
    return LoadTarget(TargetOf(config), files, report);
  }
  errors::Error LoadTarget(Target config, const std::vector<std::string>& files,
                           LoadReport* report = nullptr) const;

  // The environment name: the setting, else CONFIGOR_ENV, else "test" when the program path
  // contains "/_test/", else "development".
  std::string GetEnvironment() const;

 private:
  std::string getENVPrefix() const;
  std::optional<std::string> getConfigurationFileWithENVPrefix(const std::string& file,
                                                               const std::string& env) const;
  std::vector<std::string> getConfigurationFiles(const std::vector<std::string>& files) const;
  errors::Error processFile(Target config, const std::string& file, LoadReport* report) const;
  errors::Error processTags(Target config, const std::vector<std::string>& prefixes,
                            const std::string& keyPath, LoadReport* report) const;
  std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                              const FieldInfo& fieldStruct) const;

  Config own_;
  const Config* settings_;
};

// Load with a Configurator of empty settings.
template <class T>
errors::Error Load(T& config, const std::vector<std::string>& files = {},
                   LoadReport* report = nullptr) {
  return Configurator().Load(config, files, report);
}

}  // namespace commons::config
