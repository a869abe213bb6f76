/*
 * Keeps one function-local static Config. The first InitConfig call resets and loads it, later
 * calls return without loading, and GetConfig hands out the same object by mutable reference.
 */
#include "config/config.h"

#include "config/config_record.h"

namespace config {
namespace {

struct Instance {
  Config record;
  bool created = false;
};

Instance& TheInstance() {
  static Instance instance;
  return instance;
}

}  // namespace

errors::Error InitConfig(const std::string& path, commons::config::LoadReport* report) {
  Instance& instance = TheInstance();
  if (instance.created) return {};
  instance.created = true;
  instance.record = Config();
  return commons::config::Load(instance.record, {path}, report);
}

Config& GetConfig() { return TheInstance().record; }

}  // namespace config
