// Pieces the file readers share: storing numbers with range checks, and the key table of a record
// for the readers that match keys by tag or field name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/record.h"

namespace commons::config::detail {

// Each stores into a Int, Uint or Float value of `type`; false, storing nothing, when the number
// does not fit.
bool StoreSigned(const Type& type, void* value, int64_t number);
bool StoreUnsigned(const Type& type, void* value, uint64_t number);
bool StoreFloat(const Type& type, void* value, double number);

// A field reachable by one key, perhaps through embedded records whose fields stand in the
// enclosing record's place.
struct KeyedField {
  std::string key;
  const FieldInfo* field = nullptr;
  std::vector<const FieldInfo*> path;  // from the record down to `field`
  int depth = 0;
  bool tagged = false;

  void* Access(void* record) const;
};

// The keys of `record` for the reader of tag `tagName` ("json" or "toml"): the part of the tag
// before ",", else the field's name; tag "-" leaves the field out; an embedded record without a
// key has its fields taken in. Of several fields with one key, the shallowest wins, then the one
// with a tag; otherwise none does.
std::vector<KeyedField> KeyedFields(const Record& record, std::string_view tagName);

// The field `key` selects: exact match first, then the first under Unicode simple case folding.
const KeyedField* MatchKey(const std::vector<KeyedField>& fields, std::string_view key);

// Of `known`, the key closest to `key` without regard to letter case, when it is close enough
// to be a slip of the keyboard (an edit or two away); empty otherwise.
std::string_view NearestKey(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace commons::config::detail
