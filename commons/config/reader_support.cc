/*
 * Stores numbers after checking them against the target's kind and width, and builds the table
 * that leads from a document's keys to a record's fields. Collect flattens embedded records into
 * candidates, KeyedFields keeps at most one for each key, MatchKey searches the result, and
 * KeyedField::Access follows the stored path to the field's address. NearestKey suggests a known
 * key for one that matched nothing. Table entries point at the FieldInfo objects of the
 * description, which must outlive the table.
 */
#include "commons/config/reader_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "json/json.h"

namespace commons::config::detail {

// The kind of the target decides, not the sign of the source: -1 for a Uint is refused here, while
// 300 for an 8-bit Uint passes on to StoreUnsigned and is refused there. A Float target takes the
// number converted to double, which may round it.
bool StoreSigned(const Type& type, void* value, int64_t number) {
  if (type.kind == Kind::Float) return StoreFloat(type, value, static_cast<double>(number));
  if (type.kind == Kind::Uint) {
    return number >= 0 && StoreUnsigned(type, value, static_cast<uint64_t>(number));
  }
  switch (type.bits) {
    case 8:
      if (number < INT8_MIN || number > INT8_MAX) return false;
      *static_cast<int8_t*>(value) = static_cast<int8_t>(number);
      return true;
    case 16:
      if (number < INT16_MIN || number > INT16_MAX) return false;
      *static_cast<int16_t*>(value) = static_cast<int16_t>(number);
      return true;
    case 32:
      if (number < INT32_MIN || number > INT32_MAX) return false;
      *static_cast<int32_t*>(value) = static_cast<int32_t>(number);
      return true;
    default:
      *static_cast<int64_t*>(value) = number;
      return true;
  }
}

bool StoreUnsigned(const Type& type, void* value, uint64_t number) {
  if (type.kind == Kind::Float) return StoreFloat(type, value, static_cast<double>(number));
  if (type.kind == Kind::Int) {
    // Numbers above INT64_MAX fit no Int, and testing before the cast keeps them from turning
    // negative. 200 for an int8 passes this test and is then refused by StoreSigned against 127.
    return number <= static_cast<uint64_t>(INT64_MAX) &&
           StoreSigned(type, value, static_cast<int64_t>(number));
  }
  switch (type.bits) {
    case 8:
      if (number > UINT8_MAX) return false;
      *static_cast<uint8_t*>(value) = static_cast<uint8_t>(number);
      return true;
    case 16:
      if (number > UINT16_MAX) return false;
      *static_cast<uint16_t*>(value) = static_cast<uint16_t>(number);
      return true;
    case 32:
      if (number > UINT32_MAX) return false;
      *static_cast<uint32_t*>(value) = static_cast<uint32_t>(number);
      return true;
    default:
      *static_cast<uint64_t*>(value) = number;
      return true;
  }
}

bool StoreFloat(const Type& type, void* value, double number) {
  if (type.bits == 32) {
    // Refuses finite numbers beyond the float range, such as 1e39. Infinity and NaN are stored at
    // either width, so a reader that must reject them has to test for them itself.
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
      return false;
    }
    *static_cast<float*>(value) = static_cast<float>(number);
  } else {
    *static_cast<double*>(value) = number;
  }
  return true;
}

// `record` must be of the type the table was built from. For Port inside an embedded Base, the
// first step yields the address of Base and the second that of Port within it.
void* KeyedField::Access(void* record) const {
  for (const FieldInfo* f : path) record = f->access(record);
  return record;
}

namespace {

// `path` is one stack shared by the whole recursion: each field is pushed before it is handled and
// popped after, and each candidate copies it.
void Collect(const Record& record, std::string_view tagName, std::vector<const FieldInfo*>& path,
             int depth, std::vector<KeyedField>& out) {
  if (depth > 64) return;  // embedding cannot nest this deep in a real record
  for (const FieldInfo& f : record.fields) {
    std::string_view tag = f.Tag(tagName);
    // Only the exact tag "-" drops a field; "-," goes on and gives the key "-".
    if (tag == "-") continue;
    std::string_view key = tag.substr(0, tag.find(','));
    path.push_back(&f);
    // An embedded record that has a key falls to the other branch and is matched as one nested
    // field.
    if (f.embedded && key.empty() && f.type().kind == Kind::Record) {
      Collect(f.type().record(), tagName, path, depth + 1, out);
    } else {
      KeyedField k;
      k.key = key.empty() ? std::string(f.name) : std::string(key);
      k.field = &f;
      k.path = path;
      k.depth = depth;
      k.tagged = !key.empty();
      out.push_back(std::move(k));
    }
    path.pop_back();
  }
}

}  // namespace

std::vector<KeyedField> KeyedFields(const Record& record, std::string_view tagName) {
  std::vector<KeyedField> all;
  std::vector<const FieldInfo*> path;
  Collect(record, tagName, path, 0, all);

  std::map<std::string_view, std::vector<size_t>> byKey;
  // The map's keys are views of strings in `all`, so `all` must stay unchanged until the loop over
  // `byKey` is done.
  for (size_t i = 0; i < all.size(); ++i) byKey[all[i].key].push_back(i);
  std::vector<bool> keep(all.size(), false);
  for (auto& [key, indexes] : byKey) {
    int minDepth = all[indexes[0]].depth;
    for (size_t i : indexes) minDepth = std::min(minDepth, all[i].depth);
    std::vector<size_t> shallow;
    for (size_t i : indexes) {
      if (all[i].depth == minDepth) shallow.push_back(i);
    }
    if (shallow.size() == 1) {
      keep[shallow[0]] = true;
      continue;
    }
    // If two embedded records each bring a Port at depth 1, the one tagged "Port" is kept; with
    // both or neither tagged, the key is dropped altogether. `which` has meaning only when
    // `tagged` is 1.
    size_t tagged = 0, which = 0;
    for (size_t i : shallow) {
      if (all[i].tagged) ++tagged, which = i;
    }
    if (tagged == 1) keep[which] = true;
  }
  std::vector<KeyedField> out;
  // Keeps the order in which fields were collected, on which MatchKey depends when several keys
  // differ only in case.
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.push_back(std::move(all[i]));
  }
  return out;
}

// With keys "port" and "Port", "Port" selects the second by the exact pass and "PORT" the first by
// the folded pass. The result points into `fields` and is valid while that vector is unchanged.
const KeyedField* MatchKey(const std::vector<KeyedField>& fields, std::string_view key) {
  for (const KeyedField& f : fields) {
    if (f.key == key) return &f;
  }
  for (const KeyedField& f : fields) {
    if (json::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`, letter case
// aside.
size_t EditDistance(std::string_view a, std::string_view b) {
  // `d[i][j]` is the distance between the first i bytes of `a` and the first j of `b`; the first
  // row and column are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = FoldAscii(a[i - 1]) == FoldAscii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts two swapped neighbours as one edit, so "Prot" is 1 away from "Port" instead of 2.
      if (i > 1 && j > 1 && FoldAscii(a[i - 1]) == FoldAscii(b[j - 2]) &&
          FoldAscii(a[i - 2]) == FoldAscii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view NearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  constexpr size_t kMostEdits = 2;
  std::string_view best;
  // Starts one past the limit so that a distance of 2 can still win; on a tie the earlier
  // candidate stays. The length test below asks for at least 3 bytes at one edit and 5 at two.
  size_t bestDistance = kMostEdits + 1;
  for (std::string_view candidate : known) {
    size_t distance = EditDistance(key, candidate);
    // Short keys are a few edits from anything; a suggestion must keep most of the key.
    if (distance < bestDistance && distance * 2 < candidate.size()) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace commons::config::detail
