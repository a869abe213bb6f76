// Letter-case-insensitive key comparison: Unicode simple case folding and its ASCII subset.
#include <algorithm>
#include <array>

#include "ascii/ascii.h"
#include "json/json.h"
#include "json/scanner.h"

namespace json {
namespace {

struct FoldRange {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

constexpr FoldRange kFoldRanges[] = {
#include "json/fold_table.inc"
};

// The smallest rune of r's simple case folding orbit; r itself when it folds to nothing else.
uint32_t OrbitRepresentative(uint32_t r) {
  const FoldRange* end = std::end(kFoldRanges);
  const FoldRange* it = std::upper_bound(
      std::begin(kFoldRanges), end, r, [](uint32_t v, const FoldRange& f) { return v < f.first; });
  if (it == std::begin(kFoldRanges)) return r;
  --it;
  uint32_t offset = r - it->first;
  if (offset % it->stride != 0 || offset / it->stride >= it->count) return r;
  return static_cast<uint32_t>(static_cast<int64_t>(r) + it->delta);
}

// Decodes one rune as Go does: a byte that starts no valid sequence reads as U+FFFD, length 1.
uint32_t DecodeRune(std::string_view s, size_t& i) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t len = internal::Utf8SequenceLength(u, s.size() - i);
  uint32_t r;
  switch (len) {
    case 1:
      r = u[0];
      break;
    case 2:
      r = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
      break;
    case 3:
      r = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
      break;
    case 4:
      r = ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
      break;
    default:
      r = 0xFFFD;
      len = 1;
      break;
  }
  i += len;
  return r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ascii::Lower(a[i]) != ascii::Lower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    uint32_t ra = DecodeRune(a, i);
    uint32_t rb = DecodeRune(b, j);
    if (ra != rb && OrbitRepresentative(ra) != OrbitRepresentative(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii::Lower(a[i]) != ascii::Lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace json
