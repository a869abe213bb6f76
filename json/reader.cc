// Document parsing: the grammar walk of scanner.h recording one node per value and member name.
#include <limits>

#include "json/json.h"
#include "json/scanner.h"

namespace json {
namespace internal {
namespace {

// Renders one byte for an error text: printable ASCII as itself, the rest as two hex digits, so a
// byte 0xE2 reads '\xe2' even when it starts a longer UTF-8 sequence.
std::string QuoteChar(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 15], '\''};
}

}  // namespace

errors::Error SyntaxError(unsigned char c, std::string_view context, size_t offset) {
  std::string text = "invalid character " + QuoteChar(c) + " ";
  text.append(context);
  text += " at offset " + std::to_string(offset);
  return errors::New(std::move(text));
}

errors::Error UnexpectedEnd() { return errors::New("unexpected end of JSON input"); }

errors::Error TooDeep(size_t offset) {
  return errors::New("exceeded max depth of " + std::to_string(kMaxDepth) + " at offset " +
                     std::to_string(offset));
}

// `k` indexes the first byte of `word` that did not match: "trux" fails at k = 3, giving "invalid
// character 'x' in literal true (expecting 'e')".
errors::Error LiteralError(unsigned char c, std::string_view word, size_t k, size_t offset) {
  std::string context = "in literal ";
  context.append(word);
  context += " (expecting " + QuoteChar(static_cast<unsigned char>(word[k])) + ")";
  return SyntaxError(c, context, offset);
}

namespace {

// Requires a hex digit, which ReadU4 checks first; whatever is not 0-9 or a-f is taken as A-F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four hex digits at s[i..i+4), or -1 when there is no "\uXXXX" escape there.
int32_t ReadU4(std::string_view s, size_t i) {
  // The length test comes first, so looking for a second escape at the end of the body gives -1
  // instead of reading past it.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = 2; k < 6; ++k) {
    if (!ascii::IsHexDigit(s[i + k])) return -1;
    r = r * 16 + HexValue(s[i + k]);
  }
  return r;
}

// Encodes without checking for surrogates; AppendUnescaped replaces them beforehand. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

void AppendUnescaped(std::string& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII is copied in one append per run; only a backslash or a non-ASCII byte ends the
    // run.
    size_t run = i;
    while (run < s.size() && u[run] < 0x80 && u[run] != '\\') ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    if (u[i] != '\\') {
      size_t len = Utf8SequenceLength(u + i, s.size() - i);
      if (len == 0) {
        // One replacement per invalid byte, then decoding resumes at the next one: a truncated E2
        // 82 yields two U+FFFD.
        AppendRune(out, kReplacement);
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    // The scan admitted only the escapes of the grammar.
    switch (s[i + 1]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t r = static_cast<uint32_t>(ReadU4(s, i));
        // Step past this escape before ReadU4 looks for the low half of a pair right behind it.
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
          int32_t low = ReadU4(s, i);
          if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            r = kReplacement;
          }
        }
        AppendRune(out, r);
        // `i` is already past the escape; falling through to the shared two-byte step would skip
        // text.
        continue;
      }
      default:
        out.push_back(s[i + 1]);
        break;  // " \ /
    }
    i += 2;
  }
}

namespace {

// Cannot clash with a real index: each node takes at least one byte of text, and ParseText limits
// the text to fewer bytes than this.
constexpr uint32_t kNoContainer = std::numeric_limits<uint32_t>::max();

// Records nodes in document order. While a container is open its `next` holds the index of the
// enclosing open container, so the scan needs no stack of its own.
struct NodeSink {
  std::vector<Document::Node>& nodes;
  uint32_t open = kNoContainer;

  uint32_t Index() const { return static_cast<uint32_t>(nodes.size()); }
  // Counts array elements only. Object members are counted by Key, so {"a":1} has a count of 1,
  // not 2.
  void CountElement() {
    if (open != kNoContainer && nodes[open].kind == Kind::Array) ++nodes[open].count;
  }
  void Open(Kind kind, size_t offset) {
    // Must run before `open` changes, so that a nested container counts towards its parent and not
    // itself.
    CountElement();
    uint32_t index = Index();
    nodes.push_back({static_cast<uint32_t>(offset), 0, open, 0, kind, 0, 0});
    open = index;
  }
  void Close(size_t offset) {
    Document::Node& node = nodes[open];
    node.end = static_cast<uint32_t>(offset + 1);
    // Read the parent's index out of `next` before the sibling index overwrites it. In [[1],2] the
    // inner array is node 1; closing it sets `open` back to 0 and its `next` to 3, the node that 2
    // will get.
    open = node.next;
    node.next = Index();
  }
  // The range includes both quotes, and `next` is the index the member's value will take. The
  // flags are kept so that KeyText can tell whether decoding is needed.
  void Key(size_t begin, size_t end, uint8_t flags) {
    ++nodes[open].count;
    nodes.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), Index() + 1, 0,
                     Kind::String, 1, flags});
  }
  void Scalar(Kind kind, size_t begin, size_t end, uint8_t flags) {
    CountElement();
    nodes.push_back(
        {static_cast<uint32_t>(begin), static_cast<uint32_t>(end), Index() + 1, 0, kind, 0, flags});
  }
  // Nothing to record: siblings are reached through `next`.
  void Comma() {}
};

// What a failed parse returns: a document whose root is a null, so that a caller that reads it
// anyway finds nothing rather than reading out of bounds.
Document Failed() {
  Document doc;
  doc.nodes_.push_back({0, 0, 1, 0, Kind::Null, 0, 0});
  return doc;
}

errors::Result<Document> ParseText(std::string_view text, bool whole) {
  Document doc;
  // Nodes store offsets in 32 bits, so longer text is refused before any offset is narrowed.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return {Failed(),
            errors::New("JSON text of " + std::to_string(text.size()) + " bytes is too large")};
  }
  doc.text_ = text;
  // Most tokens span several bytes, so this covers typical text without regrowth while staying
  // proportional to the input.
  doc.nodes_.reserve(text.size() / 6 + 4);
  NodeSink sink{doc.nodes_};
  size_t end = 0;
  // Nodes recorded before the error are dropped with `doc`; the caller gets the null document
  // instead, and `end_` stays 0.
  if (auto err = Scan(text, whole, sink, end)) return {Failed(), err};
  doc.end_ = end;
  return {std::move(doc), {}};
}

}  // namespace
}  // namespace internal

errors::Result<Document> Document::Parse(std::string_view text) {
  return internal::ParseText(text, true);
}

errors::Result<Document> Document::ParseFirst(std::string_view text) {
  return internal::ParseText(text, false);
}

std::string_view Document::KeyText(uint32_t node, std::string& scratch) const {
  const Node& n = nodes_[node];
  // Strips the quotes: a key "ab" at offsets 0 to 4 gives the two bytes from offset 1.
  std::string_view body = text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (internal::IsVerbatim(body, n.flags)) return body;
  // AppendUnescaped only appends, and ForEachMember passes the same scratch for each member, so
  // the previous key must go first. That also ends the life of any view returned from it earlier.
  scratch.clear();
  internal::AppendUnescaped(scratch, body);
  return scratch;
}

}  // namespace json
