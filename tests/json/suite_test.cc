// The reader and the compactor against the JSONTestSuite corpus and against nlohmann/json, on
// that corpus and on generated documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;

fs::path CorpusDir() {
  // A variable that is set but empty counts as unset, so the compiled-in default directory is used
  // then too.
  if (const char* dir = std::getenv("JSON_TEST_SUITE_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  return JSON_TEST_SUITE_DEFAULT_DIR;
}

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes as stored, which matters for corpus files holding UTF-16 or NUL
  // bytes. A file that cannot be opened yields an empty string and no error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CorpusFile {
  std::string name;
  std::string text;
};

std::vector<CorpusFile> LoadCorpus() {
  std::vector<CorpusFile> files;
  // The iterator does not descend into subdirectories and lists entries in no specified order, so
  // the sort below is what gives failures a stable order.
  for (const auto& entry : fs::directory_iterator(CorpusDir())) {
    if (entry.path().extension() != ".json") continue;
    files.push_back({entry.path().filename().string(), ReadFile(entry.path())});
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

class Corpus : public testing::Test {
 protected:
  void SetUp() override {
    // A missing directory skips the test, while one without .json files fails it, since the loops
    // in the test bodies would then pass without checking anything. Both macros return from SetUp,
    // and gtest then leaves the test body out.
    if (!fs::is_directory(CorpusDir())) {
      GTEST_SKIP() << "JSONTestSuite corpus not found at " << CorpusDir()
                   << "; set JSON_TEST_SUITE_DIR to its test_parsing folder";
    }
    files_ = LoadCorpus();
    ASSERT_FALSE(files_.empty()) << "no .json files in " << CorpusDir();
  }
  std::vector<CorpusFile> files_;
};

bool Accepts(const std::string& text) { return json::Document::Parse(text).second.Ok(); }

TEST_F(Corpus, AcceptsEveryYesAndRejectsEveryNoFile) {
  int checked = 0;
  for (const CorpusFile& f : files_) {
    auto [doc, err] = json::Document::Parse(f.text);
    std::string compact;
    // Reader and compactor must give the same verdict on i_ files too, which is why this
    // comparison stands before the prefix tests.
    errors::Error cerr = json::AppendCompact(compact, f.text);
    EXPECT_EQ(err.Ok(), cerr.Ok()) << f.name;
    if (f.name.starts_with("y_")) {
      EXPECT_TRUE(err.Ok()) << f.name << ": " << err.Text();
      ++checked;
    } else if (f.name.starts_with("n_")) {
      EXPECT_FALSE(err.Ok()) << f.name;
      ++checked;
    }
  }
  // Fails when the corpus has .json files but none with either prefix; the loop would then have
  // proved nothing about the verdicts.
  EXPECT_GT(checked, 0);
}

// The documents whose verdict the grammar leaves to the reader. Ours rejects exactly the ones
// that do not start as UTF-8 text (UTF-16, a byte order mark) and accepts every other one; a
// verdict must not change from one parse to the next.
TEST_F(Corpus, ImplementationDefinedFilesAreRecorded) {
  const std::set<std::string> rejected = {
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  std::set<std::string> seen;
  for (const CorpusFile& f : files_) {
    if (!f.name.starts_with("i_")) continue;
    seen.insert(f.name);
    auto [doc, err] = json::Document::Parse(f.text);
    // The set works in both directions: a listed file that is accepted fails here, and so does an
    // unlisted i_ file that is rejected.
    EXPECT_EQ(err.Ok(), !rejected.contains(f.name)) << f.name << ": " << err.Text();
    auto [again, againErr] = json::Document::Parse(f.text);
    EXPECT_EQ(againErr.Ok(), err.Ok()) << f.name;
    EXPECT_EQ(againErr.Text(), err.Text()) << f.name;
  }
  EXPECT_FALSE(seen.empty()) << "no i_ files in " << CorpusDir();
  // The loop above visits the files that exist, so a listed name that has gone from the corpus
  // would otherwise go unnoticed.
  for (const std::string& name : rejected)
    EXPECT_TRUE(seen.contains(name)) << name << " not in the corpus";
}

// nlohmann's verdict, with its fault text when it rejects.
struct Reference {
  bool ok = false;
  std::string error;
  nlohmann::json value;
};

// Catches nlohmann's base exception because a number too large for a double raises out_of_range,
// not parse_error. KnownDifference later searches the text kept in error.
Reference ReferenceParse(const std::string& text) {
  Reference r;
  try {
    r.value = nlohmann::json::parse(text);
    r.ok = true;
  } catch (const nlohmann::json::exception& e) {
    r.error = e.what();
  }
  return r;
}

// Where the two readers are allowed to disagree. We accept invalid UTF-8 and unpaired surrogate
// escapes inside strings (decoding them to U+FFFD) and numbers beyond the range of a double (the
// grammar sets no range; the text is kept as written). nlohmann skips a leading byte order mark
// and ends its input at a NUL byte.
bool KnownDifference(const std::string& text, bool ours, const Reference& ref) {
  if (ours && !ref.ok) {
    // The cause is recognised by nlohmann's wording. If a library update rewords these messages,
    // tolerated documents start to show up as disagreements.
    return ref.error.find("ill-formed UTF-8") != std::string::npos ||
           ref.error.find("surrogate") != std::string::npos ||
           ref.error.find("number overflow") != std::string::npos;
  }
  if (!ours && ref.ok) {
    size_t nul = text.find('\0');
    // For "1", NUL, "x", nlohmann stops at the NUL and accepts 1 while we reject the whole text.
    // That is tolerated because the part before the NUL, "1", is accepted by our reader as well.
    return text.starts_with("\xEF\xBB\xBF") ||
           (nul != std::string::npos && Accepts(text.substr(0, nul)));
  }
  return false;
}

// Checks one document against nlohmann; returns a description of the first disagreement.
std::string Disagreement(const std::string& text) {
  auto [doc, err] = json::Document::Parse(text);
  Reference ref = ReferenceParse(text);
  if (err.Ok() != ref.ok) {
    // A tolerated difference ends the comparison here, so the compactor is not tried on such a
    // document.
    if (KnownDifference(text, err.Ok(), ref)) return "";
    return err.Ok() ? "we accept, nlohmann rejects: " + ref.error
                    : "we reject (" + err.Text() + "), nlohmann accepts";
  }
  std::string compact;
  errors::Error cerr = json::AppendCompact(compact, text);
  if (cerr.Ok() != err.Ok()) return "compactor and reader disagree";
  if (!ref.ok) return "";
  // The compacted text is parsed again and compared by value, since whitespace and escapes may
  // rightly differ from the input. Object key order does not count in this comparison, so a
  // reordering of keys would not be caught here.
  Reference again = ReferenceParse(compact);
  if (!again.ok) return "compacted text rejected by nlohmann: " + again.error;
  if (again.value != ref.value) return "compacted text means something else: " + compact;
  // Outside strings the JSON grammar has no place for these characters, so one found in accepted
  // text is one the compactor failed to escape inside a string.
  if (compact.find_first_of("<>&") != std::string::npos) return "HTML character left in " + compact;
  return "";
}

TEST_F(Corpus, AgreesWithNlohmann) {
  for (const CorpusFile& f : files_) {
    EXPECT_EQ(Disagreement(f.text), "") << f.name;
  }
}

// Random documents built from the grammar, some then damaged at one byte.
class Generator {
 public:
  // A fixed seed repeats the same documents on each run with the same standard library; the
  // distribution's algorithm is not fixed by the standard, so another library may generate others.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string s;
    Space(s);
    Value(s, 0);
    Space(s);
    // Damage can leave a document valid, for instance by removing a space, so a damaged document
    // is not assumed to be rejected.
    if (Chance(30)) Damage(s);
    return s;
  }

 private:
  bool Chance(int percent) { return Pick(100) < percent; }
  // Both bounds are inclusive, hence n - 1. The argument must be at least 1, as an empty range is
  // undefined behaviour.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void Space(std::string& s) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (Chance(20)) s += kSpace[Pick(4)];
  }
  void Number(std::string& s) {
    if (Chance(30)) s += '-';
    if (Chance(20)) {
      s += '0';
    } else {
      s += static_cast<char>('1' + Pick(9));
      // Adds up to 21 digits after a nonzero first one, which goes well past 64-bit integers. The
      // first digit is picked from 1 to 9 because the grammar forbids leading zeros.
      for (int n = Pick(22); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
    if (Chance(30)) {
      s += '.';
      for (int n = 1 + Pick(5); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
    if (Chance(20)) {
      s += "eE"[Pick(2)];
      if (Chance(50)) s += "+-"[Pick(2)];
      // At least one digit must follow the exponent mark. Three digits reach exponents such as
      // 999, beyond a double's range, which exercises the "number overflow" difference.
      for (int n = 1 + Pick(3); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
  }
  void String(std::string& s) {
    // Each piece is valid inside a string on its own, so any sequence of them is too. The
    // surrogate pair is one piece for that reason: split in two, it could come out unpaired.
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     " ",
                                                     "<",
                                                     ">",
                                                     "&",
                                                     "\\\"",
                                                     "\\\\",
                                                     "\\/",
                                                     "\\b",
                                                     "\\f",
                                                     "\\n",
                                                     "\\r",
                                                     "\\t",
                                                     "\\u0041",
                                                     "\\u003c",
                                                     "\\u00e9",
                                                     "\\u2028",
                                                     "\\uD83D\\uDE00",
                                                     "\xc3\xa9",
                                                     "\xe2\x80\xa8",
                                                     "\xe2\x80\xa9",
                                                     "\xe2\x82\xac",
                                                     "\xf0\x9f\x98\x80",
                                                     "\x7f",
                                                     "'",
                                                     "/"};
    s += '"';
    for (int n = Pick(6); n > 0; --n) s += kPieces[Pick(static_cast<int>(kPieces.size()))];
    s += '"';
  }
  void Value(std::string& s, int depth) {
    // Beyond depth 6 the choice shrinks to kinds 0 to 4, which leaves out objects and arrays. That
    // bounds the recursion: containers sit at depths 0 to 6, so at most seven are nested.
    int kind = Pick(depth > 6 ? 5 : 7);
    switch (kind) {
      case 0:
        s += "null";
        break;
      case 1:
        s += Chance(50) ? "true" : "false";
        break;
      case 2:
      case 3:
        Number(s);
        break;
      case 4:
        String(s);
        break;
      case 5:
      case 6: {
        bool object = kind == 5;
        s += object ? '{' : '[';
        // Picks 0 to 3 members, so empty containers occur too. Keys are random and may repeat
        // within one object.
        for (int n = Pick(4), i = 0; i < n; ++i) {
          if (i) s += ',';
          Space(s);
          if (object) {
            String(s);
            Space(s);
            s += ':';
            Space(s);
          }
          Value(s, depth + 1);
          Space(s);
        }
        s += object ? '}' : ']';
      }
    }
  }
  void Damage(std::string& s) {
    static const char kBytes[] = "{}[]:,\"\\ 0-.eE+tfn\x01";
    // The position may equal the size, which lets an insertion land at the very end. Removal and
    // replacement have no byte there and leave the document as it is.
    size_t at = static_cast<size_t>(Pick(static_cast<int>(s.size()) + 1));
    switch (Pick(3)) {
      case 0:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 1:
        // The size less 1 keeps the literal's terminating NUL out of the choice.
        s.insert(at, 1, kBytes[Pick(sizeof kBytes - 1)]);
        break;
      case 2:
        if (at < s.size()) s[at] = kBytes[Pick(sizeof kBytes - 1)];
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(Generated, AgreesWithNlohmann) {
  Generator gen(20260101);
  int accepted = 0, rejected = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = gen.Document();
    ASSERT_EQ(Disagreement(doc), "") << "document: " << doc;
    (Accepts(doc) ? accepted : rejected)++;
  }
  // Both outcomes must be exercised for the comparison to mean anything.
  EXPECT_GT(accepted, 1000);
  // About 30% of the 20000 documents, some 6000, are damaged; the bound is far lower because part
  // of those stay valid.
  EXPECT_GT(rejected, 1000);
}

}  // namespace
