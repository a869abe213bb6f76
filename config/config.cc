#include "config/config.h"

#include "commons/config/configurator.h"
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

errors::Error InitConfig(const std::string& path) {
  Instance& instance = TheInstance();
  if (instance.created) return {};
  instance.created = true;
  instance.record = Config();
  return commons::config::Load(instance.record, {path});
}

Config& GetConfig() { return TheInstance().record; }

}  // namespace config
