// Value decoders: typed access to the nodes of a Document.
#include "json/json.h"
#include "json/scanner.h"

namespace json {
namespace {

errors::Error Mismatch(Kind kind, const char* target, size_t offset) {
  return errors::New("json: cannot unmarshal " + std::string(KindName(kind)) + " into " + target +
                     " at offset " + std::to_string(offset));
}

errors::Error OutOfRange(std::string_view raw, const char* sign, int bits, size_t offset) {
  return errors::New("number " + std::string(raw) + " out of range for " + sign +
                     std::to_string(bits) + " at offset " + std::to_string(offset));
}

// Int and Uint shift by this width, so any other number, such as 0, must be refused before they
// compute a limit.
bool ValidBits(int bits) { return bits == 8 || bits == 16 || bits == 32 || bits == 64; }

// The sign is held apart so that the magnitude of -2^63, which no int64_t can hold, still fits.
// After an overflow, value holds only the digits read so far.
struct Magnitude {
  bool negative = false;
  bool overflow = false;
  uint64_t value = 0;
};

// The number has passed the grammar and has no fraction or exponent.
Magnitude ReadMagnitude(std::string_view raw) {
  Magnitude m;
  size_t i = 0;
  if (raw[0] == '-') {
    m.negative = true;
    i = 1;
  }
  for (; i < raw.size(); ++i) {
    uint64_t digit = static_cast<uint64_t>(raw[i] - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With value at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the quotient to 1844674407370955160 and overflows.
    if (m.value > (UINT64_MAX - digit) / 10) {
      m.overflow = true;
      return m;
    }
    m.value = m.value * 10 + digit;
  }
  return m;
}

// Why the value cannot be read as an integer of `bits` bits at all, before its range is looked at.
errors::Error IntegerFault(Kind kind, std::string_view raw, int bits, size_t offset) {
  if (!ValidBits(bits))
    return errors::New("json: unsupported integer width " + std::to_string(bits));
  // The kind comes before the search for a fraction, so the string "1.5" is reported as a string
  // and not as a number.
  if (kind != Kind::Number) return Mismatch(kind, "integer", offset);
  // The spelling decides, not the value: 1.0 and 1e2 are refused although both are whole.
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    return errors::New("json: cannot unmarshal number " + std::string(raw) +
                       " into integer at offset " + std::to_string(offset));
  }
  return {};
}

}  // namespace

Kind Value::kind() const { return doc_->nodes_[node_].kind; }

std::string_view Value::Raw() const {
  const Document::Node& n = doc_->nodes_[node_];
  return doc_->text_.substr(n.begin, n.end - n.begin);
}

size_t Value::Offset() const { return doc_->nodes_[node_].begin; }

errors::Result<std::string> Value::String() const {
  if (kind() != Kind::String) return {std::string(), Mismatch(kind(), "string", Offset())};
  std::string_view raw = Raw();
  // Drops the two quotes that Raw includes; the token "" has size 2 and leaves an empty body.
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (internal::IsVerbatim(body, doc_->nodes_[node_].flags)) return {std::string(body), {}};
  std::string out;
  out.reserve(body.size());
  internal::AppendUnescaped(out, body);
  return {std::move(out), {}};
}

errors::Result<bool> Value::Bool() const {
  if (kind() != Kind::Bool) return {false, Mismatch(kind(), "bool", Offset())};
  return {Raw()[0] == 't', {}};
}

errors::Result<int64_t> Value::Int(int bits) const {
  std::string_view raw = Raw();
  // Must come first: ReadMagnitude takes each byte after the sign for a digit, and the shift below
  // needs a valid width.
  if (errors::Error err = IntegerFault(kind(), raw, bits, Offset())) return {0, err};
  Magnitude m = ReadMagnitude(raw);
  // Two's complement reaches one further below zero: for 8 bits the limit is 128 with a minus sign
  // and 127 without.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (m.negative ? 0 : 1);
  if (m.overflow || m.value > limit) return {0, OutOfRange(raw, "int", bits, Offset())};
  // Negating in unsigned arithmetic keeps -2^63 well defined.
  return {m.negative ? static_cast<int64_t>(uint64_t{0} - m.value) : static_cast<int64_t>(m.value),
          {}};
}

errors::Result<uint64_t> Value::Uint(int bits) const {
  std::string_view raw = Raw();
  if (errors::Error err = IntegerFault(kind(), raw, bits, Offset())) return {0, err};
  Magnitude m = ReadMagnitude(raw);
  // Shifting a 64-bit value by 64 is undefined, so that width has its own case; 8 bits give 256 -
  // 1 = 255.
  const uint64_t limit = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // A minus sign alone is enough to refuse, so -0 is out of range here while Int reads it as 0.
  if (m.negative || m.overflow || m.value > limit)
    return {0, OutOfRange(raw, "uint", bits, Offset())};
  return {m.value, {}};
}

size_t Value::Size() const {
  Kind k = kind();
  return k == Kind::Array || k == Kind::Object ? doc_->nodes_[node_].count : 0;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  if (kind() != Kind::Array) return out;
  const Document::Node& n = doc_->nodes_[node_];
  out.reserve(n.count);
  // The first element sits right after its array, and next leads from sibling to sibling past
  // anything nested: in [[1,2],3] the walk goes from the inner array straight to 3. The count ends
  // the loop, so the last element's next is never followed to a node.
  uint32_t child = node_ + 1;
  for (uint32_t i = 0; i < n.count; ++i) {
    out.push_back(Value(doc_, child));
    child = doc_->nodes_[child].next;
  }
  return out;
}

std::vector<Value::Member> Value::Members() const {
  std::vector<Member> out;
  if (kind() != Kind::Object) return out;
  out.reserve(doc_->nodes_[node_].count);
  ForEachMember([&](std::string_view key, Value value) {
    out.push_back(Member{std::string(key), value});
  });
  return out;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Reached only by a Kind outside the enumerators. Leaving out a default case lets compilers warn
  // when a new kind is not handled.
  return "value";
}

}  // namespace json
