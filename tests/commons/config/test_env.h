// Fixtures for loader tests: an environment that is restored afterwards, and a temporary
// directory for configuration files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace testenv {

// Saves the whole environment, removes the variables the loader consults by default and puts
// everything back as it was on destruction.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
    for (const std::string& entry : saved_) {
      std::string name = entry.substr(0, entry.find('='));
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper.rfind("CONFIGURATOR", 0) == 0 || upper.rfind("CONFIGOR_", 0) == 0 ||
          upper.rfind("APP_", 0) == 0) {
        unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    clearenv();
    for (const std::string& entry : saved_) {
      size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolvanta-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

 private:
  std::string path_;
};

}  // namespace testenv
