// The three configuration readers on arbitrary text, filling the service's record: nothing
// crashes, whatever the document. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/config/readers.h"
#include "config/config.h"
#include "config/config_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  config::Config record;
  auto target = commons::config::TargetOf(record);
  switch (data[0] % 3) {
    case 0: {
      // With a report, as --check-config reads: keys skipped and the path of a refused value.
      commons::config::LoadReport report;
      (void)commons::config::DecodeJSON(target, text, &report);
      break;
    }
    case 1:
      (void)commons::config::DecodeTOML(target, text);
      break;
    default:
      (void)commons::config::DecodeYAML(target, text);
      break;
  }
  return 0;
}
