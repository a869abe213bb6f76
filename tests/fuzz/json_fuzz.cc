// Reader, compactor and string writer on arbitrary bytes: nothing crashes, and the three agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

// Feeds one input to the parser, the compactor and the string writer, and checks their answers
// against each other, as no expected output exists for arbitrary bytes. An input that parses is
// also walked value by value, and the raw bytes are then written as a JSON string and read back.
// Check aborts on a broken rule, which the fuzzer reports as a crash, and unlike assert it stays
// active when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Strips just the four whitespace characters JSON allows: "1 \n" gives 1, and text made only of
// whitespace gives 0.
size_t TrimmedEnd(std::string_view s) {
  size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r'))
    --end;
  return end;
}

// Visits every value without recursion, exercising each decoder.
void Walk(json::Value root) {
  // Values still to be visited wait on the heap, so deeply nested input cannot exhaust the call
  // stack here.
  std::vector<json::Value> pending{root};
  while (!pending.empty()) {
    json::Value v = pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case json::Kind::String:
        Check(v.String().second.Ok());
        break;
      case json::Kind::Bool:
        Check(v.Bool().second.Ok());
        break;
      case json::Kind::Number: {
        auto [i, ierr] = v.Int(64);
        auto [u, uerr] = v.Uint(64);
        // Where both 64-bit readers can hold a number they must agree. 9223372036854775808 is one
        // past INT64_MAX, so only the unsigned result applies to it.
        if (ierr.Ok() && i > 0) Check(uerr.Ok() && u == static_cast<uint64_t>(i));
        if (uerr.Ok() && u <= INT64_MAX) Check(ierr.Ok() && static_cast<uint64_t>(i) == u);
        auto [small, serr] = v.Uint(8);
        // A number too wide for 8 bits must be refused, not wrapped: 300 may not come back as 44.
        if (serr.Ok()) Check(small <= 255 && small == u);
        break;
      }
      case json::Kind::Array: {
        std::vector<json::Value> elements = v.Elements();
        Check(elements.size() == v.Size());
        pending.insert(pending.end(), elements.begin(), elements.end());
        break;
      }
      case json::Kind::Object: {
        size_t members = 0;
        v.ForEachMember([&](std::string_view key, json::Value value) {
          Check(json::EqualFold(key, key));
          pending.push_back(value);
          ++members;
        });
        // Visiting the members and asking for the size must agree, also on how a repeated key is
        // counted.
        Check(members == v.Size());
        break;
      }
      case json::Kind::Null:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [doc, err] = json::Document::Parse(text);
  // The marker shows that AppendCompact adds to what is there and, when it fails, leaves the
  // string as it was.
  std::string compact = "~";
  errors::Error cerr = json::AppendCompact(compact, text);
  Check(err.Ok() == cerr.Ok());
  if (!cerr.Ok()) Check(compact == "~");

  auto [first, ferr] = json::Document::ParseFirst(text);
  if (ferr.Ok()) {
    Check(first.End() <= size);
    // End is where the first value stops, counted from the start of the text: in " 7 x" the value
    // has offset 1 and one byte, so End is 2.
    Check(first.Root().Offset() + first.Root().Raw().size() == first.End());
    Check(json::Document::Parse(text.substr(0, first.End())).second.Ok());
  }

  if (err.Ok()) {
    // When the whole text is one document, only whitespace may follow its first value, so both
    // parsers must stop at the same byte.
    Check(ferr.Ok() && first.End() == TrimmedEnd(text));
    Check(doc.Root().Raw() ==
          text.substr(doc.Root().Offset(), TrimmedEnd(text) - doc.Root().Offset()));
    Walk(doc.Root());
    std::string_view once = std::string_view(compact).substr(1);
    Check(json::Document::Parse(once).second.Ok());
    std::string twice;
    Check(json::AppendCompact(twice, once).Ok());
    // Compacting what is already compact must change nothing.
    Check(twice == once);
  }

  // The writer's output is a string the reader takes back, and decoding is stable from there.
  std::string written;
  json::AppendString(written, text);
  auto [str, serr] = json::Document::Parse(written);
  Check(serr.Ok());
  auto [decoded, derr] = str.Root().String();
  Check(derr.Ok());
  if (decoded != text) {
    // Only bytes that are not valid UTF-8 are replaced, so plain ASCII comes back unchanged.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    Check(!ascii);
  }
  std::string rewritten;
  json::AppendString(rewritten, decoded);
  auto [again, aerr] = json::Document::Parse(rewritten);
  Check(aerr.Ok() && again.Root().String().first == decoded);
  std::string compacted;
  // The writer puts no whitespace outside the quotes, and the compactor must leave the string's
  // contents alone.
  Check(json::AppendCompact(compacted, written).Ok() && compacted == written);

  // Halving the input gives two strings to compare; with 5 bytes, a gets 2 and b gets 3. Neither
  // comparison may depend on the order of its arguments, and a match under ASCII folding must also
  // be one under the wider folding.
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  Check(json::EqualFold(a, b) == json::EqualFold(b, a));
  Check(json::EqualFoldASCII(a, b) == json::EqualFoldASCII(b, a));
  if (json::EqualFoldASCII(a, b)) Check(json::EqualFold(a, b));
  return 0;
}
