// The frame codec on its own: header forms, masking, and the UTF-8 rule for text and close
// reasons, at their boundaries.
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace websocket::frame {
namespace {

// Takes ints so that values above 0x7F can be listed without a cast each, and appends them one at
// a time so that zero bytes stay in the string, where a plain C string would end at the first.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Four different bytes, so a mask read from the wrong place or in the wrong order fails the
// comparison in HeaderTest.
const std::string kMask = Bytes({1, 2, 3, 4});

// One header and what parsing it must give. `name` becomes the test's suffix, so it has to be
// unique and made of letters, digits and underscores.
struct HeaderCase {
  const char* name;
  std::string bytes;
  ParseStatus status;
  // This field and those below are compared only when `status` is Ok; the Incomplete and Invalid
  // cases leave them at their defaults.
  uint8_t opcode = 0;
  bool fin = false;
  // The payload length the header declares; no case carries the payload itself, so a header must
  // parse before its payload has arrived.
  uint64_t length = 0;
  // Bytes of the header with its mask: 2 + 4 = 6, 2 + 2 + 4 = 8 or 2 + 8 + 4 = 14, by length form.
  size_t size = 0;
};

class HeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, Parses) {
  const HeaderCase& c = GetParam();
  ParseResult r = ParseClientHeader(c.bytes);
  // ASSERT, as a wrong status leaves nothing in Head worth comparing. Reason may be null, hence
  // the empty text in its place.
  ASSERT_EQ(r.Status, c.status) << (r.Reason ? r.Reason : "");
  if (c.status != ParseStatus::Ok) return;
  EXPECT_EQ(r.Head.Opcode, c.opcode);
  EXPECT_EQ(r.Head.Fin, c.fin);
  EXPECT_EQ(r.Head.Length, c.length);
  EXPECT_EQ(r.Head.Size, c.size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Head.Mask), 4), kMask);
}

// The second byte is the mask bit 0x80 plus a 7-bit length, where 126 and 127 announce a 16-bit or
// 64-bit big-endian length. So 0xFE, 0x00, 0x7E declares 126, while 0xFE, 0x00, 0x7D is refused
// because 125 fits the short form. "unmasked" stops after two bytes and must still be Invalid, not
// Incomplete: more input could not mend it.
INSTANTIATE_TEST_SUITE_P(
    Forms, HeaderTest,
    testing::Values(
        HeaderCase{"text_5", Bytes({0x81, 0x85}) + kMask, ParseStatus::Ok, 1, true, 5, 6},
        HeaderCase{"fragment_start", Bytes({0x01, 0x80}) + kMask, ParseStatus::Ok, 1, false, 0, 6},
        HeaderCase{"length_125", Bytes({0x82, 0xFD}) + kMask, ParseStatus::Ok, 2, true, 125, 6},
        HeaderCase{"length_126", Bytes({0x82, 0xFE, 0x00, 0x7E}) + kMask, ParseStatus::Ok, 2, true,
                   126, 8},
        HeaderCase{"length_65535", Bytes({0x82, 0xFE, 0xFF, 0xFF}) + kMask, ParseStatus::Ok, 2,
                   true, 65535, 8},
        HeaderCase{"length_65536", Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}) + kMask,
                   ParseStatus::Ok, 2, true, 65536, 14},
        HeaderCase{"ping_125", Bytes({0x89, 0xFD}) + kMask, ParseStatus::Ok, 9, true, 125, 6},
        HeaderCase{"empty", "", ParseStatus::Incomplete},
        HeaderCase{"one_byte", Bytes({0x81}), ParseStatus::Incomplete},
        HeaderCase{"mask_cut", Bytes({0x81, 0x85, 1, 2, 3}), ParseStatus::Incomplete},
        HeaderCase{"length16_cut", Bytes({0x81, 0xFE, 0x01}), ParseStatus::Incomplete},
        HeaderCase{"length64_cut", Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0}),
                   ParseStatus::Incomplete},
        HeaderCase{"rsv1", Bytes({0xC1, 0x80}) + kMask, ParseStatus::Invalid},
        HeaderCase{"rsv3", Bytes({0x91, 0x80}) + kMask, ParseStatus::Invalid},
        HeaderCase{"opcode_3", Bytes({0x83, 0x80}) + kMask, ParseStatus::Invalid},
        HeaderCase{"opcode_11", Bytes({0x8B, 0x80}) + kMask, ParseStatus::Invalid},
        HeaderCase{"unmasked", Bytes({0x81, 0x05}), ParseStatus::Invalid},
        HeaderCase{"length16_not_shortest", Bytes({0x81, 0xFE, 0x00, 0x7D}) + kMask,
                   ParseStatus::Invalid},
        HeaderCase{"length64_not_shortest",
                   Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) + kMask, ParseStatus::Invalid},
        HeaderCase{"length64_top_bit", Bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}) + kMask,
                   ParseStatus::Invalid},
        HeaderCase{"fragmented_ping", Bytes({0x09, 0x80}) + kMask, ParseStatus::Invalid},
        HeaderCase{"close_126", Bytes({0x88, 0xFE, 0x00, 0x7E}) + kMask, ParseStatus::Invalid}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Checks Unmask against a plain byte-by-byte XOR. The mask repeats every four bytes, so offsets 0
// to 3 cover every phase, and sizes 0 to 33 cover empty data and every remainder of a four- or
// eight-byte step.
TEST(UnmaskTest, MatchesTheByteRuleAtEveryOffsetAndLength) {
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t size = 0; size <= 33; ++size) {
      std::string data;
      // The largest value is 32 * 7 + 3 = 227, so the bytes all differ and a misplaced one shows.
      for (size_t i = 0; i < size; ++i) data += static_cast<char>(i * 7 + 3);
      std::string expected = data;
      // With offset 3, byte 0 takes mask[3] (0x78) and byte 1 wraps round to mask[0] (0x12).
      for (size_t i = 0; i < size; ++i)
        expected[i] = static_cast<char>(expected[i] ^ mask[(offset + i) % 4]);
      Unmask(data.data(), data.size(), mask, offset);
      EXPECT_EQ(data, expected) << "offset " << offset << " size " << size;
    }
  }
}

// Lengths on both sides of each change of form. The second byte never has 0x80 set, since the
// server's frames go unmasked.
TEST(ServerHeaderTest, ShortestLengthForm) {
  struct Case {
    uint64_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({0x81, 0})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0, 126})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    char out[kMaxServerHeader];
    // The call fills `out` and returns the header's size; both happen before the string copies
    // from `out`. The longest case needs 2 + 8 = 10 bytes.
    EXPECT_EQ(std::string(out, EncodeServerHeader(1, c.length, out)), c.header) << c.length;
  }
}

// Mostly pairs either side of a limit: ED 9F BF is U+D7FF and passes, ED A0 80 would be the
// surrogate U+D800; F4 8F BF BF is U+10FFFF, F4 90 80 80 lies beyond it. E0 9F BF is overlong, as
// U+07FF fits two bytes.
TEST(UTF8Test, BoundariesOfEachForm) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than one word", true},
      {Bytes({0x7F}), true},
      {Bytes({0xC2, 0x80}), true},
      {Bytes({0xDF, 0xBF}), true},
      {Bytes({0xC0, 0x80}), false},
      {Bytes({0xC1, 0xBF}), false},
      {Bytes({0xE0, 0xA0, 0x80}), true},
      {Bytes({0xE0, 0x9F, 0xBF}), false},
      {Bytes({0xED, 0x9F, 0xBF}), true},
      {Bytes({0xED, 0xA0, 0x80}), false},
      {Bytes({0xED, 0xBF, 0xBF}), false},
      {Bytes({0xEF, 0xBF, 0xBF}), true},
      {Bytes({0xF0, 0x90, 0x80, 0x80}), true},
      {Bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {Bytes({0xFF}), false},
      {Bytes({0x80}), false},
      {Bytes({0xE2, 0x82}), false},
      {Bytes({0xE2, 0x28, 0xA1}), false},
      {Bytes({0xF0, 0x9F, 0x98}), false},
      // A sequence that starts inside or right after the eight bytes read at once.
      {"1234567" + Bytes({0xC3, 0xA9}), true},
      {"12345678" + Bytes({0xC3}), false},
      {"12345678" + Bytes({0xC3, 0xA9}) + "12345678", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Failing bytes are shown as numbers, since they may not print as text; unsigned, or 0xC2
    // could appear as -62 instead of 194.
    for (unsigned char ch : c.text) shown += std::to_string(ch) + " ";
    EXPECT_EQ(json::ValidUTF8(c.text), c.valid) << shown;
  }
}

TEST(CloseCodeTest, OnlyCodesAPeerMaySend) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1010, 1011, 1012, 1013, 3000, 4999}) {
    EXPECT_TRUE(ValidPeerCloseCode(code)) << code;
  }
  // 1005 and 1006 tell of a missing status and a lost stream, so they are only reported locally
  // and are refused from the wire. 2999 and 5000 sit just outside the accepted 3000 and 4999.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
    EXPECT_FALSE(ValidPeerCloseCode(code)) << code;
  }
}

}  // namespace
}  // namespace websocket::frame
