/*
 * Finds single values in a field's tag text and decides whether a value counts as blank by
 * following its Type description. Both work afresh from their arguments and keep no state; IsBlank
 * calls itself for the fields of nested records.
 */
#include "commons/config/record.h"

namespace commons::config {

// For `json:"port" default:"80"` and key "default", the first round cuts off the json pair and the
// second returns 80. Malformed text ends the scan, hiding any pairs after it. The result is a view
// into `tags`.
std::string_view FieldInfo::Tag(std::string_view key) const {
  std::string_view rest = tags;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon + 1 >= rest.size() || rest[colon + 1] != '"') {
      break;
    }
    std::string_view name = rest.substr(0, colon);
    rest.remove_prefix(colon + 2);
    size_t close = rest.find('"');
    if (close == std::string_view::npos) break;
    if (name == key) return rest.substr(0, close);
    rest.remove_prefix(close + 1);
  }
  return {};
}

bool IsBlank(const Type& type, const void* value) {
  switch (type.kind) {
    case Kind::Text:
      return static_cast<const std::string*>(value)->empty();
    case Kind::Bool:
      return !*static_cast<const bool*>(value);
    case Kind::Int:
    case Kind::Uint:
      // Signed integers are read through the unsigned type of the same width, which C++ permits
      // and which leaves zero unchanged.
      switch (type.bits) {
        case 8:
          return *static_cast<const uint8_t*>(value) == 0;
        case 16:
          return *static_cast<const uint16_t*>(value) == 0;
        case 32:
          return *static_cast<const uint32_t*>(value) == 0;
        default:
          return *static_cast<const uint64_t*>(value) == 0;
      }
    case Kind::Float:
      // Negative zero compares equal to 0 and is blank; NaN is not.
      return type.bits == 32 ? *static_cast<const float*>(value) == 0
                             : *static_cast<const double*>(value) == 0;
    case Kind::Record: {
      // `access` takes a non-const pointer, hence the cast; the record is only read here.
      void* record = const_cast<void*>(value);
      for (const FieldInfo& f : type.record().fields) {
        if (!IsBlank(f.type(), f.access(record))) return false;
      }
      return true;
    }
    case Kind::Reference:
      return type.deref(const_cast<void*>(value)) == nullptr;
    case Kind::List:
      return !type.present(value);
    case Kind::Other:
      return type.otherIsBlank(value);
  }
  return false;
}

}  // namespace commons::config
