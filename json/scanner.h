// The one JSON grammar walk shared by the reader (which records nodes) and the compact writer
// (which copies tokens): a non-recursive scan that hands each token to a sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ascii/ascii.h"
#include "errors/error.h"
#include "json/json.h"

namespace json::internal {

// What a string token holds, as found by the scan; lets consumers skip work for plain strings.
enum StringFlag : uint8_t {
  kHasEscape = 1,  // a backslash escape
  kHasHigh = 2,    // a byte beyond ASCII (possibly invalid UTF-8)
  kHasHTML = 4,    // "<", ">" or "&"
  kMaybeSep = 8,   // a 0xE2 byte, which may start U+2028 or U+2029
  kBadUTF8 = 16,   // a byte that is not part of valid UTF-8
};

enum ByteClass : uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh, kHighE2, kHTML };

inline constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t[0xE2] = kHighE2;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['<'] = t['>'] = t['&'] = kHTML;
  return t;
}();

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// "invalid character 'x' <context> at offset N"
errors::Error SyntaxError(unsigned char c, std::string_view context, size_t offset);
errors::Error UnexpectedEnd();
errors::Error TooDeep(size_t offset);

// The length of the valid UTF-8 sequence at p (at most `avail` bytes), or 0 when the byte at p
// does not start one. Surrogates, overlong forms and runes beyond U+10FFFF are invalid.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Where no valid sequence starts at p (Utf8SequenceLength gave 0): the length of the maximal
// subpart there, the longest start of a valid sequence, or 1 when the byte starts none. Each
// maximal subpart stands for one U+FFFD, as Unicode advises and WHATWG decoders do: "\xE2\x82"
// before a quote is one, "\xED\xA0\x80" (a surrogate) and "\xC0\x80" (overlong) are one each
// byte, since their second bytes can follow no valid start.
inline size_t Utf8MaximalSubpart(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  size_t continuations = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c < 0xE0) {
    continuations = 1;
  } else if (c >= 0xE0 && c < 0xF0) {
    continuations = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c < 0xF5) {
    continuations = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (continuations == 0 || avail < 2 || p[1] < lo || p[1] > hi) return 1;
  size_t k = 2;
  while (k <= continuations && k < avail && p[k] >= 0x80 && p[k] <= 0xBF) ++k;
  return k;
}

// Scans one string token whose opening quote is at text[i]; on success `i` is just past the
// closing quote and `flags` says what the string holds.
inline errors::Error ScanString(const char* p, size_t n, size_t& i, uint8_t& flags) {
  size_t j = i + 1;
  flags = 0;
  for (;;) {
    while (j < n && kStringClass[static_cast<unsigned char>(p[j])] == kPlain) ++j;
    if (j == n) return UnexpectedEnd();
    unsigned char c = static_cast<unsigned char>(p[j]);
    switch (kStringClass[c]) {
      case kQuote:
        i = j + 1;
        return {};
      case kBackslash: {
        flags |= kHasEscape;
        if (++j == n) return UnexpectedEnd();
        unsigned char e = static_cast<unsigned char>(p[j]);
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++j;
            break;
          case 'u':
            for (size_t k = 1; k <= 4; ++k) {
              if (j + k >= n) return UnexpectedEnd();
              if (!ascii::IsHexDigit(p[j + k])) {
                return SyntaxError(static_cast<unsigned char>(p[j + k]),
                                   "in \\u hexadecimal character escape", j + k);
              }
            }
            j += 5;
            break;
          default:
            return SyntaxError(e, "in string escape code", j);
        }
        break;
      }
      case kControl:
        return SyntaxError(c, "in string literal", j);
      case kHighE2:
        flags |= kMaybeSep;
        [[fallthrough]];
      case kHigh: {
        // Checked here, in the one pass over the string: a sequence's bytes are all above
        // ASCII, so skipping it whole never skips a quote or a backslash.
        flags |= kHasHigh;
        const size_t length =
            Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p + j), n - j);
        if (length == 0) {
          flags |= kBadUTF8;
          ++j;
        } else {
          j += length;
        }
        break;
      }
      case kHTML:
        flags |= kHasHTML;
        ++j;
        break;
    }
  }
}

inline errors::Error ScanNumber(const char* p, size_t n, size_t& i) {
  auto digits = [&] {
    while (i < n && ascii::IsDigit(p[i])) ++i;
  };
  auto needDigit = [&]() -> errors::Error {
    if (i == n) return UnexpectedEnd();
    if (!ascii::IsDigit(p[i])) {
      return SyntaxError(static_cast<unsigned char>(p[i]), "in numeric literal", i);
    }
    return {};
  };
  if (p[i] == '-') ++i;
  if (auto err = needDigit()) return err;
  if (p[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (auto err = needDigit()) return err;
    digits();
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (auto err = needDigit()) return err;
    digits();
  }
  return {};
}

errors::Error LiteralError(unsigned char c, std::string_view word, size_t k, size_t offset);

inline errors::Error ScanLiteral(const char* p, size_t n, size_t& i, std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (i + k >= n) return UnexpectedEnd();
    if (p[i + k] != word[k]) {
      return LiteralError(static_cast<unsigned char>(p[i + k]), word, k, i + k);
    }
  }
  i += word.size();
  return {};
}

// The sink receives, in document order:
//   Open(kind, offset) for "{" or "[", Close(offset) for the matching "}" or "]",
//   Key(begin, end, flags) for a member name (quotes included; the ":" is implied),
//   Scalar(kind, begin, end, flags) for every other value, Comma() between siblings.
// With `whole`, only whitespace may follow the value; otherwise the scan stops just past it.
// `end` is set to the offset just past the value.
template <class Sink>
errors::Error Scan(std::string_view text, bool whole, Sink& sink, size_t& end) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  // Bit d is set when the container at depth d is an object.
  std::array<uint64_t, (kMaxDepth + 63) / 64> objects;
  size_t depth = 0;
  auto isObject = [&](size_t d) { return (objects[d / 64] >> (d % 64)) & 1; };
  auto skipSpace = [&] {
    while (i < n && IsSpace(static_cast<unsigned char>(p[i]))) ++i;
  };
  auto key = [&]() -> errors::Error {
    skipSpace();
    if (i == n) return UnexpectedEnd();
    if (p[i] != '"') {
      return SyntaxError(static_cast<unsigned char>(p[i]),
                         "looking for beginning of object key string", i);
    }
    size_t begin = i;
    uint8_t flags;
    if (auto err = ScanString(p, n, i, flags)) return err;
    sink.Key(begin, i, flags);
    skipSpace();
    if (i == n) return UnexpectedEnd();
    if (p[i] != ':') return SyntaxError(static_cast<unsigned char>(p[i]), "after object key", i);
    ++i;
    return {};
  };

  for (;;) {
    skipSpace();
    if (i == n) return UnexpectedEnd();
    const size_t begin = i;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    bool opened = false;
    switch (c) {
      case '{':
      case '[': {
        if (depth == kMaxDepth) return TooDeep(i);
        const bool object = c == '{';
        uint64_t bit = uint64_t{1} << (depth % 64);
        objects[depth / 64] = object ? (objects[depth / 64] | bit) : (objects[depth / 64] & ~bit);
        ++depth;
        sink.Open(object ? Kind::Object : Kind::Array, i);
        ++i;
        skipSpace();
        if (i == n) return UnexpectedEnd();
        if (p[i] == (object ? '}' : ']')) {
          --depth;
          sink.Close(i);
          ++i;
          break;
        }
        if (object) {
          if (auto err = key()) return err;
        }
        opened = true;
        break;
      }
      case '"': {
        uint8_t flags;
        if (auto err = ScanString(p, n, i, flags)) return err;
        sink.Scalar(Kind::String, begin, i, flags);
        break;
      }
      case 't':
        if (auto err = ScanLiteral(p, n, i, "true")) return err;
        sink.Scalar(Kind::Bool, begin, i, 0);
        break;
      case 'f':
        if (auto err = ScanLiteral(p, n, i, "false")) return err;
        sink.Scalar(Kind::Bool, begin, i, 0);
        break;
      case 'n':
        if (auto err = ScanLiteral(p, n, i, "null")) return err;
        sink.Scalar(Kind::Null, begin, i, 0);
        break;
      default:
        if (c == '-' || ascii::IsDigit(static_cast<char>(c))) {
          if (auto err = ScanNumber(p, n, i)) return err;
          sink.Scalar(Kind::Number, begin, i, 0);
          break;
        }
        return SyntaxError(c, "looking for beginning of value", i);
    }
    if (opened) continue;

    // A value is complete: close containers until one takes a further element.
    for (;;) {
      if (depth == 0) {
        end = i;
        if (whole) {
          skipSpace();
          if (i != n)
            return SyntaxError(static_cast<unsigned char>(p[i]), "after top-level value", i);
        }
        return {};
      }
      skipSpace();
      if (i == n) return UnexpectedEnd();
      const bool object = isObject(depth - 1);
      const unsigned char d = static_cast<unsigned char>(p[i]);
      if (d == ',') {
        ++i;
        sink.Comma();
        if (object) {
          if (auto err = key()) return err;
        }
        break;
      }
      if (d == (object ? '}' : ']')) {
        --depth;
        sink.Close(i);
        ++i;
        continue;
      }
      return SyntaxError(d, object ? "after object key:value pair" : "after array element", i);
    }
  }
}

// True when a string token's contents can be used as they stand, without unescaping.
inline bool IsVerbatim(std::string_view body, uint8_t flags) {
  if (flags & kHasEscape) return false;
  if (!(flags & kHasHigh)) return true;
  const auto* u = reinterpret_cast<const unsigned char*>(body.data());
  for (size_t i = 0; i < body.size();) {
    size_t len = Utf8SequenceLength(u + i, body.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Appends the unescaped text of a string token's contents (without its quotes): invalid UTF-8
// bytes and unpaired surrogate escapes become U+FFFD.
void AppendUnescaped(std::string& out, std::string_view body);

}  // namespace json::internal
