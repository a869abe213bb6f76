// The writer: JSON strings with HTML-safe escapes, and compaction of raw JSON text.
#include "json/json.h"
#include "json/scanner.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that AppendString cannot copy as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  // Not all of these end up escaped: AppendString stops at them to check the whole UTF-8 sequence,
  // and copies a valid one unchanged unless it is a separator.
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void AppendHexEscape(std::string& out, unsigned char c) {
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(escape, sizeof escape);
}

// U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8; the length is tested first so that nothing
// past the end is read.
bool IsLineOrParagraphSeparator(const unsigned char* p, size_t avail) {
  return avail >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void AppendSeparatorEscape(std::string& out, unsigned char last) {
  out.append(last == 0xA8 ? "\\u2028" : "\\u2029");
}

// Copies a string token of valid JSON, quotes included, escaping "<" ">" "&" U+2028 U+2029;
// with `repair`, each maximal subpart of invalid UTF-8 is written as \ufffd.
void AppendTokenEscaped(std::string& out, std::string_view token, bool repair) {
  const auto* u = reinterpret_cast<const unsigned char*>(token.data());
  // Everything before this index is already in out or replaced by an escape. Plain bytes just wait
  // between it and i, and are appended in one piece at the next escape or at the end.
  size_t copied = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = u[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(token.data() + copied, i - copied);
      AppendHexEscape(out, c);
      copied = i + 1;
    } else if (c == 0xE2 && IsLineOrParagraphSeparator(u + i, token.size() - i)) {
      out.append(token.data() + copied, i - copied);
      AppendSeparatorEscape(out, u[i + 2]);
      // Skips two of the three bytes, as the loop's own ++i takes the third.
      i += 2;
      copied = i + 1;
    } else if (repair && c >= 0x80) {
      const size_t length = internal::Utf8SequenceLength(u + i, token.size() - i);
      if (length > 0) {
        // A valid sequence stays in the waiting run; only i moves, to its last byte.
        i += length - 1;
        continue;
      }
      out.append(token.data() + copied, i - copied);
      out.append("\\ufffd");
      i += internal::Utf8MaximalSubpart(u + i, token.size() - i) - 1;
      copied = i + 1;
    }
  }
  out.append(token.data() + copied, token.size() - copied);
}

// Receives the scanner's events and writes only brackets, commas, colons and tokens, which is how
// whitespace between them disappears. Offsets count from text, so it must point at the start of
// the scanned input.
struct CompactSink {
  std::string& out;
  const char* text;
  // Set when invalid UTF-8 is to be replaced; tokens without any are copied either way.
  uint8_t repairFlag;

  void Open(Kind kind, size_t) { out.push_back(kind == Kind::Object ? '{' : '['); }
  void Close(size_t offset) { out.push_back(text[offset]); }
  void Comma() { out.push_back(','); }
  void Token(size_t begin, size_t end, uint8_t flags) {
    // Tokens with none of these flags are copied whole, without a look at each byte. A repairFlag
    // of 0 matches nothing, so invalid UTF-8 then passes through unchanged.
    if (flags & (internal::kHasHTML | internal::kMaybeSep | repairFlag)) {
      AppendTokenEscaped(out, std::string_view(text + begin, end - begin), flags & repairFlag);
    } else {
      out.append(text + begin, end - begin);
    }
  }
  void Key(size_t begin, size_t end, uint8_t flags) {
    Token(begin, end, flags);
    out.push_back(':');
  }
  void Scalar(Kind, size_t begin, size_t end, uint8_t flags) { Token(begin, end, flags); }
};

}  // namespace

// Alternates between copying the longest run that needs no attention and dealing with the one
// character that ended it.
void AppendString(std::string& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && !kNeedsEscape[u[run]]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const unsigned char c = u[i];
    if (c >= 0x80) {
      size_t len = internal::Utf8SequenceLength(u + i, s.size() - i);
      if (len == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (IsLineOrParagraphSeparator(u + i, len)) {
        AppendSeparatorEscape(out, u[i + 2]);
        i += len;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        AppendHexEscape(out, c);
        break;  // other controls and < > &
    }
    ++i;
  }
  out.push_back('"');
}

errors::Error AppendCompact(std::string& out, std::string_view raw, InvalidUTF8 invalid) {
  const size_t start = out.size();
  // This may move the buffer of out, so raw must not be a view into it.
  out.reserve(start + raw.size());
  CompactSink sink{out, raw.data(),
                   invalid == InvalidUTF8::Replace ? uint8_t{internal::kBadUTF8} : uint8_t{0}};
  size_t end = 0;
  if (auto err = internal::Scan(raw, true, sink, end)) {
    // The sink writes while the scan is still checking, so a late error leaves partial output;
    // cutting back to start gives the caller its earlier content.
    out.resize(start);
    return err;
  }
  return {};
}

}  // namespace json
