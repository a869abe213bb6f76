// Our JSON module: a strict, non-recursive reader that keeps every value's exact bytes, and a
// compact writer with HTML-safe escapes. The envelope, the relay body and the configuration
// files are all read with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// Deeper nesting than this is a syntax error, so no input can exhaust memory through the stack.
inline constexpr size_t kMaxDepth = 10000;

class Document;

// A handle to one value inside a Document; cheap to copy, valid while the Document and the text
// it was parsed from live.
class Value {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }

  // The exact bytes of the value as they stand in the text.
  std::string_view Raw() const;
  // Offset of the value's first byte in the parsed text.
  size_t Offset() const;

  // Decoders. Each fails with a readable text naming the fault and the offset when the value is
  // of another kind or out of range. A number with a fraction or exponent is not an integer.
  errors::Result<std::string> String()
      const;  // unescaped; bad UTF-8 and lone surrogates become U+FFFD
  errors::Result<bool> Bool() const;
  errors::Result<int64_t> Int(int bits) const;    // bits: 8, 16, 32 or 64
  errors::Result<uint64_t> Uint(int bits) const;  // bits: 8, 16, 32 or 64

  // Containers. Elements and members come in document order.
  size_t Size() const;  // number of elements or members; 0 for scalars
  std::vector<Value> Elements() const;
  struct Member;
  std::vector<Member> Members() const;
  // Calls fn(key, value) for each member without allocating when keys hold no escapes; the key
  // view is valid during the call only.
  template <class Fn>
  void ForEachMember(Fn&& fn) const;

 private:
  friend class Document;
  Value(const Document* doc, uint32_t node) : doc_(doc), node_(node) {}
  const Document* doc_ = nullptr;
  uint32_t node_ = 0;
};

struct Value::Member {
  std::string key;  // unescaped
  Value value;
};

// The result of one parse: a flat list of the values found, in document order.
class Document {
 public:
  // The whole of `text` must be one value, with only whitespace around it.
  static errors::Result<Document> Parse(std::string_view text);
  // The first value of `text`: leading whitespace skipped, whatever follows the value left unread.
  static errors::Result<Document> ParseFirst(std::string_view text);

  Value Root() const { return Value(this, 0); }
  // Offset just past the parsed value; for tests.
  size_t End() const { return end_; }

  // Internal representation, public for the implementation's helpers only.
  struct Node {
    uint32_t begin;  // offset of the first byte
    uint32_t end;    // offset just past the last byte
    uint32_t next;   // index of the next sibling node (one past the subtree)
    uint32_t count;  // elements or members
    Kind kind;
    uint8_t isKey;  // member names are nodes of their own, just before their values
    uint8_t flags;  // for strings: what the scan found inside (escapes, non-ASCII bytes, ...)
  };
  // The unescaped text of key node `node`: a view into the text when it holds no escapes,
  // otherwise decoded into `scratch`.
  std::string_view KeyText(uint32_t node, std::string& scratch) const;

  std::string_view text_;
  std::vector<Node> nodes_;
  size_t end_ = 0;
};

template <class Fn>
void Value::ForEachMember(Fn&& fn) const {
  if (kind() != Kind::Object) return;
  std::string scratch;
  uint32_t child = node_ + 1;
  for (uint32_t i = 0; i < doc_->nodes_[node_].count; ++i) {
    std::string_view name = doc_->KeyText(child, scratch);
    uint32_t valueNode = child + 1;
    fn(name, Value(doc_, valueNode));
    child = doc_->nodes_[valueNode].next;
  }
}

// "null", "bool", "number", "string", "array" or "object", as fault texts name kinds.
std::string_view KindName(Kind kind);

// Go's strings.EqualFold: equal under Unicode simple case folding (K = k = U+212A KELVIN SIGN).
bool EqualFold(std::string_view a, std::string_view b);
// Equal when ASCII letters are compared without regard to case; other bytes exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8: no surrogates, overlong forms or runes beyond U+10FFFF.
bool ValidUTF8(std::string_view text);

// Appends `s` as a JSON string: quote and backslash escaped; \n \r \t; other controls as \u00xx;
// "<" ">" "&" as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each byte that is not part of
// valid UTF-8 as \ufffd; everything else as it is.
void AppendString(std::string& out, std::string_view s);

// What AppendCompact does with bytes inside strings that are not valid UTF-8: Copy keeps them as
// they are; Replace writes \ufffd for each maximal subpart of them (one for "\xE2\x82", one for
// each byte of an overlong form or an encoded surrogate), so that the output is UTF-8.
enum class InvalidUTF8 : uint8_t { Copy, Replace };

// Appends `raw`, which must be exactly one valid JSON value (whitespace around it allowed), with
// all whitespace outside strings removed and "<" ">" "&" U+2028 U+2029 inside strings escaped;
// every other byte is copied, invalid UTF-8 as `invalid` says. Fails, appending nothing, when
// `raw` is not exactly one value.
errors::Error AppendCompact(std::string& out, std::string_view raw,
                            InvalidUTF8 invalid = InvalidUTF8::Copy);

}  // namespace json
