/*
 * Fills a described record from configuration files, then lets environment variables override
 * fields and gives blank ones their defaults. LoadTarget drives it: getConfigurationFiles picks
 * the files that exist, processFile decodes them in turn into the same target, and processTags
 * then walks the record field by field. The tags must come after the files, since a default or a
 * "required" check is decided by what is still blank. The first error ends the load, and an
 * optional LoadReport says which file or variable and which key it came from.
 */
#include "commons/config/configurator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "commons/config/readers.h"

namespace commons::config {
namespace {

// Built at first use, so SetProgramPath works even when called while other globals are still being
// constructed. Nothing locks it.
std::optional<std::string>& ProgramPath() {
  static std::optional<std::string> path;
  return path;
}

std::string CurrentProgramPath() {
  if (ProgramPath()) return *ProgramPath();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The arguments in this file are separated by zero bytes, so reading up to the first one gives
  // the program's path alone. If the file can't be opened the result is empty.
  std::getline(cmdline, first, '\0');
  return first;
}

// The value of variable `name` when it is set and not empty.
std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Exists and is a regular file, following symbolic links.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Standard output at once: the notices must be seen while the process still runs.
void PrintNotice(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest. An error other
    // than an interruption drops the notice without failing the load.
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

errors::Error SystemError(const char* op, const std::string& path, int code) {
  return errors::New(std::string(op) + " " + path + ": " + std::strerror(code));
}

errors::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SystemError("open", path, errno)};
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return {{}, SystemError("read", path, code)};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    // No separator is written while the output is empty, so {"DB", "Port"} gives "DB_Port" and an
    // empty first part leaves no leading underscore.
    if (!out.empty()) out += '_';
    out += p;
  }
  return out;
}

// Follows present references; null when `target` ends in an absent one.
void* Follow(const Type*& type, void* value) {
  // `type` moves along with `value`, so callers pass a pointer of their own that may be changed.
  while (type->kind == Kind::Reference) {
    value = type->deref(value);
    if (value == nullptr) return nullptr;
    type = &type->element();
  }
  return value;
}

// The key a person writes for `field` in a file: the json tag's name, else the field's name.
// Embedded records add nothing, since their fields stand in the enclosing record's place.
std::string KeyPathOf(const std::string& parent, const FieldInfo& field) {
  if (field.embedded) return parent;
  std::string_view key = field.Tag("json");
  // Drops options after the name: "port,omitempty" becomes "port". Without a comma the whole tag
  // is kept.
  key = key.substr(0, key.find(','));
  if (key.empty() || key == "-") key = field.name;
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

}  // namespace

void SetProgramPath(std::string path) { ProgramPath() = std::move(path); }

Configurator::Configurator() : settings_(&own_) {}

// Keeps the address, not a copy, so `settings` must outlive this object.
Configurator::Configurator(const Config& settings) : settings_(&settings) {}

std::string Configurator::GetEnvironment() const {
  if (!settings_->Environment.empty()) return settings_->Environment;
  if (auto env = LookupEnv("CONFIGOR_ENV")) return *env;
  // The rule is the regular expression "/_test/", which holds no special characters.
  if (CurrentProgramPath().find("/_test/") != std::string::npos) return "test";
  return "development";
}

std::string Configurator::getENVPrefix() const {
  if (!settings_->ENVPrefix.empty()) return settings_->ENVPrefix;
  if (auto prefix = LookupEnv("CONFIGOR_ENV_PREFIX")) return *prefix;
  return "Configurator";
}

std::optional<std::string> Configurator::getConfigurationFileWithENVPrefix(
    const std::string& file, const std::string& env) const {
  size_t slash = file.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = file.rfind('.');
  std::string envFile;
  // A dot counts only inside the last path component: "conf/app.yml" with "test" becomes
  // "conf/app.test.yml", but "conf.d/app" becomes "conf.d/app.test".
  if (dot != std::string::npos && dot >= base) {
    envFile = file.substr(0, dot) + "." + env + file.substr(dot);
  } else {
    envFile = file + "." + env;
  }
  if (IsRegularFile(envFile)) return envFile;
  return std::nullopt;
}

std::vector<std::string> Configurator::getConfigurationFiles(
    const std::vector<std::string>& files) const {
  std::vector<std::string> results;
  // Goes backwards, so the first file named is decoded last, each followed by its environment
  // variant. For {"a.yml", "b.yml"} in "test", with all present: b.yml, b.test.yml, a.yml,
  // a.test.yml.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& file = *it;
    bool foundFile = false;
    if (IsRegularFile(file)) {
      results.push_back(file);
      foundFile = true;
    }
    if (auto envFile = getConfigurationFileWithENVPrefix(file, GetEnvironment())) {
      results.push_back(*envFile);
      foundFile = true;
    }
    // The example stands in only when both the plain file and its variant are absent. With no
    // example either, the file is skipped with a notice, not an error.
    if (!foundFile) {
      if (auto example = getConfigurationFileWithENVPrefix(file, "example")) {
        PrintNotice("Failed to find configuration " + file + ", using example file " + *example +
                    "\n");
        results.push_back(*example);
      } else {
        PrintNotice("Failed to find configuration " + file + "\n");
      }
    }
  }
  return results;
}

errors::Error Configurator::processFile(Target config, const std::string& file,
                                        LoadReport* report) const {
  auto [content, err] = ReadFile(file);
  if (err) return err;
  if (EndsWith(file, ".yaml") || EndsWith(file, ".yml")) return DecodeYAML(config, content);
  if (EndsWith(file, ".toml")) return DecodeTOML(config, content);
  if (EndsWith(file, ".json")) return DecodeJSON(config, content, report);
  // With no known extension the formats are tried in turn and the first success wins. YAML is last
  // because it would also accept most JSON. The report isn't passed, and the separate errors give
  // way to one general error.
  if (DecodeTOML(config, content).Ok()) return {};
  if (DecodeJSON(config, content).Ok()) return {};
  if (DecodeYAML(config, content).Ok()) return {};
  return errors::New("failed to decode config");
}

std::vector<std::string> Configurator::getPrefixForStruct(const std::vector<std::string>& prefixes,
                                                          const FieldInfo& fieldStruct) const {
  // Other embedded records do add their name here, though KeyPathOf leaves it out of the key.
  if (fieldStruct.embedded && fieldStruct.Tag("anonymous") == "true") return prefixes;
  std::vector<std::string> out = prefixes;
  out.emplace_back(fieldStruct.name);
  return out;
}

errors::Error Configurator::processTags(Target config, const std::vector<std::string>& prefixes,
                                        const std::string& keyPath, LoadReport* report) const {
  const Type* type = config.type;
  void* record = Follow(type, config.value);
  if (record == nullptr || type->kind != Kind::Record) {
    return errors::New("invalid config, should be struct");
  }
  for (const FieldInfo& fieldStruct : type->record().fields) {
    const Type& fieldType = fieldStruct.type();
    void* field = fieldStruct.access(record);

    // An `env` tag is the exact name, with no prefix. Otherwise, Port under {"Configurator", "DB"}
    // is looked up as "Configurator_DB_Port", then "CONFIGURATOR_DB_PORT"; the first one set is
    // used.
    std::vector<std::string> envNames;
    if (std::string_view env = fieldStruct.Tag("env"); !env.empty()) {
      envNames.emplace_back(env);
    } else {
      std::vector<std::string> parts = prefixes;
      parts.emplace_back(fieldStruct.name);
      envNames.push_back(Join(parts));
      envNames.push_back(Upper(envNames.back()));
    }
    const std::string fieldKey = KeyPathOf(keyPath, fieldStruct);
    auto failedAt = [&](const std::string& in) {
      if (report) {
        report->FailedIn = in;
        report->FailedKey = fieldKey;
      }
    };
    for (const std::string& name : envNames) {
      if (auto value = LookupEnv(name)) {
        // The value is parsed as YAML, so a variable can fill a list or a record as well as a
        // plain field.
        if (errors::Error err = DecodeYAML(Target{&fieldType, field}, *value)) {
          failedAt(name);
          return err;
        }
        break;
      }
    }

    // Runs after the variables, so a default never replaces a value that isn't blank. A field with
    // a default isn't checked for "required".
    if (IsBlank(fieldType, field)) {
      if (std::string_view def = fieldStruct.Tag("default"); !def.empty()) {
        if (errors::Error err = DecodeYAML(Target{&fieldType, field}, def)) {
          failedAt("");
          return err;
        }
      } else if (fieldStruct.Tag("required") == "true") {
        failedAt("");
        return errors::New(std::string(fieldStruct.name) + " is required, but blank");
      }
    }

    const Type* valueType = &fieldType;
    void* value = Follow(valueType, field);
    // An absent reference is skipped whole, so required fields inside it aren't demanded.
    if (value == nullptr) continue;
    if (valueType->kind == Kind::Record) {
      if (errors::Error err =
              processTags(Target{valueType, value}, getPrefixForStruct(prefixes, fieldStruct),
                          fieldKey, report)) {
        // The inner call has already reported the deeper key, so the error goes up unchanged.
        return err;
      }
    } else if (valueType->kind == Kind::List) {
      const Type& elementType = valueType->element();
      for (size_t i = 0; i < valueType->size(value); ++i) {
        const Type* t = &elementType;
        void* element = Follow(t, valueType->at(value, i));
        if (element == nullptr || t->kind != Kind::Record) continue;
        std::vector<std::string> parts = getPrefixForStruct(prefixes, fieldStruct);
        // The index joins both paths: Host in the second element of Servers is read from
        // "Configurator_Servers_1_Host". Only elements already in the list are visited, so these
        // names can't add one.
        parts.push_back(std::to_string(i));
        if (errors::Error err = processTags(Target{t, element}, parts,
                                            fieldKey + "." + std::to_string(i), report)) {
          return err;
        }
      }
    }
  }
  return {};
}

errors::Error Configurator::LoadTarget(Target config, const std::vector<std::string>& files,
                                       LoadReport* report) const {
  for (const std::string& path : getConfigurationFiles(files)) {
    if (report) report->FailedIn = path;
    if (errors::Error err = processFile(config, path, report)) return err;
  }
  // From here on a failure belongs to a variable or a tag, not to the last file.
  if (report) report->FailedIn.clear();
  std::string prefix = getENVPrefix();
  // "-" is how to ask for no prefix, since an empty setting falls back to the default one.
  if (prefix == "-") return processTags(config, {}, "", report);
  return processTags(config, {prefix}, "", report);
}

}  // namespace commons::config
