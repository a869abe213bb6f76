/*
 * Writes real files into temporary directories, sets real environment variables, loads sample
 * records from them and compares the fields, errors and printed notices. A load first reads the
 * listed files from last to first, each followed by its environment-specific sibling, so that
 * earlier names win. It then walks the record's fields in order, applying variables, defaults and
 * required checks, and stops at the first error. The environment and the program path belong to
 * the whole process, so the fixture resets both around each test.
 */
#include "commons/config/configurator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sample_record.h"
#include "test_env.h"

namespace {

using commons::config::Configurator;
using commons::config::Load;

// GoogleTest builds a new fixture object for each test, so the directory starts empty and the
// variables removed by ScopedEnv are gone before the test body runs.
class LoaderTest : public ::testing::Test {
 protected:
  // EnvironmentName changes this process-wide path. Putting it back keeps a "/_test/" path from
  // switching later tests to the "test" environment.
  void TearDown() override { commons::config::SetProgramPath("/usr/bin/kolvanta"); }

  // Loads `files` into a fresh sample; the notices printed come back in `notices`.
  errors::Error LoadSample(sample::Sample& s, const std::vector<std::string>& files,
                           const commons::config::Config* settings = nullptr) {
    ::testing::internal::CaptureStdout();
    // Without settings the free function Load runs, which covers the default configuration. The
    // result is held in a variable because the capture must be ended before returning; GoogleTest
    // allows one stdout capture at a time.
    errors::Error err = settings ? Configurator(*settings).Load(s, files) : Load(s, files);
    notices = ::testing::internal::GetCapturedStdout();
    return err;
  }

  // This path has no "_test" directory, so the environment defaults to "development", the name the
  // file names in these tests count on.
  void SetUp() override { commons::config::SetProgramPath("/usr/bin/kolvanta"); }

  testenv::ScopedEnv env;
  testenv::TempDir dir;
  std::string notices;
};

// The base file and its environment file are both read if present, and the example file stands in
// when neither exists. In the first row the title comes from the environment file while Level 1
// survives from the base file, so the second file overlays the first and does not replace it.
TEST_F(LoaderTest, FileListWithEnvironmentFileAndExample) {
  struct Case {
    bool file, envFile, example;
    const char* title;
    int level;
    bool fileNotice, exampleNotice;
  };
  const Case cases[] = {
      {true, true, true, "env", 1, false, false},
      {true, false, true, "base", 1, false, false},
      {false, true, true, "env", 0, false, false},
      {false, false, true, "example", 0, false, true},
      {false, false, false, "untitled", 0, true, false},
  };
  // A directory for each row keeps one row's files from being found by the next.
  for (const Case& c : cases) {
    testenv::TempDir d;
    std::string file = d.Path("config.json");
    if (c.file) d.Write("config.json", R"({"title": "base", "Level": 1})");
    if (c.envFile) d.Write("config.development.json", R"({"title": "env"})");
    if (c.example) d.Write("config.example.json", R"({"title": "example"})");
    sample::Sample s;
    // A missing file is not an error, even when no example exists: the last row loads, prints a
    // notice and ends with the default title.
    ASSERT_TRUE(LoadSample(s, {file}).Ok());
    EXPECT_EQ(s.Title, c.title);
    EXPECT_EQ(s.Level, c.level);
    std::string expected;
    if (c.fileNotice) expected = "Failed to find configuration " + file + "\n";
    if (c.exampleNotice) {
      expected = "Failed to find configuration " + file + ", using example file " +
                 d.Path("config.example.json") + "\n";
    }
    // Comparing the whole output also proves that nothing is printed when the base or the
    // environment file was found.
    EXPECT_EQ(notices, expected);
  }
}

TEST_F(LoaderTest, NoFilesStillAppliesVariablesAndDefaults) {
  env.Set("Configurator_Child_Name", "from-env");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {}).Ok());
  EXPECT_EQ(notices, "");
  EXPECT_EQ(s.Child.Name, "from-env");
  EXPECT_EQ(s.Title, "untitled");
  EXPECT_EQ(s.Child.Count, 3);
}

TEST_F(LoaderTest, EarlierFilesOverrideLaterOnesFieldByField) {
  std::string a = dir.Write("a.json", R"({"Child": {"Name": "a"}})");
  std::string b = dir.Write("b.json", R"({"Child": {"Name": "b", "Count": 9}, "Level": 2})");
  dir.Write("b.development.json", R"({"Level": 5, "Child": {"Name": "b-env"}})");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {a, b}).Ok());
  EXPECT_EQ(s.Child.Name, "a");
  EXPECT_EQ(s.Child.Count, 9);
  EXPECT_EQ(s.Level, 5);
}

// The name is taken from the first source that has one: the setting, then CONFIGOR_ENV, then the
// program path, then "development". An empty setting or variable counts as not given.
TEST_F(LoaderTest, EnvironmentName) {
  dir.Write("config.json", "{}");
  for (const char* env : {"development", "production", "test", "staging"}) {
    // Each file carries its own environment name as title, so the loaded title shows which file
    // was picked.
    dir.Write(std::string("config.") + env + ".json", std::string(R"({"title": ")") + env + "\"}");
  }
  struct Case {
    const char* setting;
    const char* variable;
    const char* programPath;
    const char* want;
  };
  // A directory named exactly "_test" selects "test"; "/tmp/x_test/app" does not, so a search for
  // the bare text "_test/" would be too wide.
  const Case cases[] = {
      {"", "", "/usr/bin/app", "development"},
      {"", "", "/tmp/_test/app", "test"},
      {"", "", "/tmp/x_test/app", "development"},
      {"", "production", "/tmp/_test/app", "production"},
      {"staging", "production", "/tmp/_test/app", "staging"},
  };
  for (const Case& c : cases) {
    env.Set("CONFIGOR_ENV", c.variable);
    commons::config::SetProgramPath(c.programPath);
    commons::config::Config settings{c.setting, ""};
    EXPECT_EQ(Configurator(settings).GetEnvironment(), c.want);
    sample::Sample s;
    ASSERT_TRUE(LoadSample(s, {dir.Path("config.json")}, &settings).Ok());
    EXPECT_EQ(s.Title, c.want);
  }
}

TEST_F(LoaderTest, EnvironmentFileNames) {
  struct Case {
    const char* file;
    const char* envFile;
    const char* content;
  };
  // The environment name goes before the last ending of the file name: a.b.toml becomes
  // a.b.development.toml. The dot in "app.d" must not count, or "app.d/settings" would turn into
  // "app.development.d/settings". The base file is absent in each row, so the title can come from
  // the environment file alone.
  const Case cases[] = {
      {"settings", "settings.development", "title: found\n"},
      {"app.d/settings", "app.d/settings.development", "title: found\n"},
      {"app.d/config.yaml", "app.d/config.development.yaml", "title: found\n"},
      {"a.b.toml", "a.b.development.toml", "Title = \"found\"\n"},
  };
  for (const Case& c : cases) {
    testenv::TempDir d;
    // Write opens a stream and creates no directories, so the nested rows need this one first.
    std::filesystem::create_directories(d.Path("app.d"));
    d.Write(c.envFile, c.content);
    sample::Sample s;
    ASSERT_TRUE(LoadSample(s, {d.Path(c.file)}).Ok()) << c.file;
    EXPECT_EQ(s.Title, "found") << c.file;
  }
}

TEST_F(LoaderTest, ReaderChosenByEnding) {
  struct Case {
    const char* name;
    const char* content;
    bool ok;
    const char* title;
  };
  // A known ending binds the file to one reader, so YAML text in c.json fails with no second try.
  // Other endings, including the capitalized .JSON, are settled by content. The last row is
  // well-formed YAML, but x does not fit the integer field behind "lvl".
  const Case cases[] = {
      {"c.json", R"({"title": "json"})", true, "json"},
      {"c.toml", "Title = \"toml\"", true, "toml"},
      {"c.yaml", "title: yaml", true, "yaml"},
      {"c.yml", "title: yml", true, "yml"},
      {"c.conf", "Title = \"toml\"", true, "toml"},
      {"c.conf", R"({"title": "json"})", true, "json"},
      {"c.conf", "title: yaml", true, "yaml"},
      {"c.JSON", R"({"title": "json"})", true, "json"},
      {"c.json", "title: yaml", false, ""},
      {"c.yaml", R"({"title": 5, "lvl": x})", false, ""},
  };
  for (const Case& c : cases) {
    testenv::TempDir d;
    sample::Sample s;
    errors::Error err = LoadSample(s, {d.Write(c.name, c.content)});
    EXPECT_EQ(err.Ok(), c.ok) << c.name << " " << c.content << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(s.Title, c.title) << c.name;
    } else {
      // The general message belongs to files whose format had to be tried out; a known ending must
      // report its own reader's error.
      EXPECT_NE(err.Text(), "failed to decode config") << c.name;
    }
  }
  sample::Sample s;
  // No format accepts this text, and the capital ending selects no reader, so the general message
  // appears.
  errors::Error err = LoadSample(s, {dir.Write("c.JSON", "{[")});
  EXPECT_EQ(err.Text(), "failed to decode config");
}

TEST_F(LoaderTest, NonRegularFilesCountAsMissing) {
  std::filesystem::create_directory(dir.Path("config.json"));
  // Opening a FIFO for reading blocks until a writer comes, so a loader that failed to check the
  // file type would hang here.
  ASSERT_EQ(mkfifo(dir.Path("config.development.json").c_str(), 0600), 0);
  dir.Write("config.example.json", R"({"title": "example"})");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {dir.Path("config.json")}).Ok());
  EXPECT_EQ(s.Title, "example");
  EXPECT_NE(notices.find("using example file"), std::string::npos);
}

TEST_F(LoaderTest, UnreadableFileStopsTheLoad) {
  // A regular file whose read fails even for root.
  std::string file = dir.Path("config.json");
  // The link target counts as a regular file, but a read from its start hits unmapped memory and
  // fails. The error must name the path as it was given, not the target.
  ASSERT_EQ(symlink("/proc/self/mem", file.c_str()), 0);
  dir.Write("config.development.json", R"({"title": "later"})");
  env.Set("Configurator_Child_Name", "from-env");
  sample::Sample s;
  errors::Error err = LoadSample(s, {file});
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Text().find(file), std::string::npos) << err.Text();
  // Neither the environment file, the variable nor the default title was applied, so the failed
  // read ends the load before the field walk begins.
  EXPECT_EQ(s.Title, "");
  EXPECT_EQ(s.Child.Name, "");
}

// A field's variable is the prefix and the field path joined by underscores, tried as written and
// then in capitals. The prefix comes from the setting, then CONFIGOR_ENV_PREFIX, then
// "Configurator"; "-" means no prefix at all.
TEST_F(LoaderTest, VariableNames) {
  struct Case {
    const char* prefixSetting;
    const char* prefixVariable;
    const char* name;
  };
  const Case cases[] = {
      {"", "", "Configurator_Child_Name"},
      {"", "", "CONFIGURATOR_CHILD_NAME"},
      {"", "-", "Child_Name"},
      {"", "-", "CHILD_NAME"},
      {"", "app", "app_Child_Name"},
      {"", "app", "APP_CHILD_NAME"},
      {"My", "app", "My_Child_Name"},
      {"-", "app", "CHILD_NAME"},
  };
  for (const Case& c : cases) {
    // Restores the environment after each row, so a name set for one row cannot satisfy the next.
    testenv::ScopedEnv local;
    local.Set("CONFIGOR_ENV_PREFIX", c.prefixVariable);
    local.Set(c.name, "set");
    commons::config::Config settings{"", c.prefixSetting};
    sample::Sample s;
    ASSERT_TRUE(LoadSample(s, {}, &settings).Ok()) << c.name;
    EXPECT_EQ(s.Child.Name, "set") << c.name;
  }
}

// An embedded record adds its own name to the path, as in Base_Host, unless it is tagged
// anonymous, as Zone is. An env tag replaces the whole name, so the usual one for Secret is
// ignored.
TEST_F(LoaderTest, VariablesOfNestedEmbeddedAndTaggedFields) {
  env.Set("Configurator_Base_Host", "named");
  env.Set("Configurator_Region", "anonymous");
  env.Set("Configurator_Zone_Region", "ignored");
  env.Set("SAMPLE_SECRET_VALUE", "exact");
  env.Set("Configurator_Secret", "ignored");
  env.Set("Configurator_Level", "");
  env.Set("CONFIGURATOR_LEVEL", "4");
  // The spelling as written is found first, so the capital form is not decoded; otherwise its bad
  // value would fail the load.
  env.Set("Configurator_Flag", "on");
  env.Set("CONFIGURATOR_FLAG", "not a boolean, never read");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {}).Ok());
  EXPECT_EQ(s.Base.Host, "named");
  EXPECT_EQ(s.Zone.Region, "anonymous");
  EXPECT_EQ(s.Secret, "exact");
  EXPECT_EQ(s.Level, 4) << "an empty variable counts as unset";
  EXPECT_TRUE(s.Flag);
}

TEST_F(LoaderTest, SectionVariableThenFieldVariable) {
  // A variable's value is read as YAML, so one variable can fill a whole record. The record's own
  // variable is applied before those of its fields, which is why Count goes from 7 to 8.
  env.Set("CONFIGURATOR_CHILD", "{name: whole, count: 7}");
  env.Set("CONFIGURATOR_CHILD_COUNT", "8");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {}).Ok());
  EXPECT_EQ(s.Child.Name, "whole");
  EXPECT_EQ(s.Child.Count, 8);
}

TEST_F(LoaderTest, ReferencesAndListElements) {
  env.Set("Configurator_Ref_Name", "unused");
  sample::Sample absent;
  ASSERT_TRUE(LoadSample(absent, {}).Ok());
  EXPECT_EQ(absent.Ref, nullptr) << "an absent reference is not walked into";

  // With this set, Ref is created first and then walked, so the Ref_Name that had no effect above
  // now applies. List elements are addressed by an index from zero: Items_1_Name changes the
  // second one.
  env.Set("Configurator_Ref", "{count: 1}");
  env.Set("Configurator_Items", "[{name: a}, {name: b, count: 5}]");
  env.Set("Configurator_Items_1_Name", "b-env");
  env.Set("CONFIGURATOR_WORDS", "[x, y]");
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {}).Ok());
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->Name, "unused");
  EXPECT_EQ(s.Ref->Count, 1);
  ASSERT_TRUE(s.Items && s.Items->size() == 2);
  EXPECT_EQ((*s.Items)[0].Name, "a");
  EXPECT_EQ((*s.Items)[0].Count, 3) << "defaults apply inside list elements";
  EXPECT_EQ((*s.Items)[1].Name, "b-env");
  EXPECT_EQ((*s.Items)[1].Count, 5);
  EXPECT_EQ(s.Words, (std::vector<std::string>{"x", "y"}));
}

TEST_F(LoaderTest, UndecodableVariableStopsTheWalk) {
  // Level is an int8_t, so 300 is out of range. Title stands before Level in the record's
  // description and Flag after it, which is what the last two checks rely on.
  env.Set("CONFIGURATOR_LEVEL", "300");
  env.Set("CONFIGURATOR_FLAG", "yes");
  sample::Sample s;
  EXPECT_FALSE(LoadSample(s, {}).Ok());
  EXPECT_FALSE(s.Flag) << "later fields are not processed";
  EXPECT_EQ(s.Title, "untitled") << "earlier fields are";
}

TEST_F(LoaderTest, DefaultsFillOnlyBlankFields) {
  sample::Sample preset;
  preset.Title = "preset";
  ASSERT_TRUE(LoadSample(preset, {}).Ok());
  EXPECT_EQ(preset.Title, "preset");

  sample::Sample zero;
  // A zero or empty value written in a file looks the same as one not given, so the defaults
  // replace both: Count 0 becomes 3.
  std::string file = dir.Write("c.json", R"({"title": "", "Child": {"Count": 0}})");
  ASSERT_TRUE(LoadSample(zero, {file}).Ok());
  EXPECT_EQ(zero.Title, "untitled");
  EXPECT_EQ(zero.Child.Count, 3);

  sample::BadDefault bad;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Load(bad).Ok());
  ::testing::internal::GetCapturedStdout();
  // The default 300 does not fit a uint8_t, but with 5 already in the field it is not decoded and
  // the load succeeds.
  bad.Small = 5;
  EXPECT_TRUE(Load(bad).Ok()) << "a default is decoded only for a blank field";
}

// The same record is loaded again and again, so values stay between steps. Fields are checked in
// order and the first blank one ends the load, so Later is reported once Must is filled.
TEST_F(LoaderTest, RequiredFields) {
  sample::Strict s;
  EXPECT_EQ(Load(s).Text(), "Must is required, but blank");
  s.Must = "set";
  EXPECT_EQ(Load(s).Text(), "Later is required, but blank");
  env.Set("CONFIGURATOR_LATER", "from-env");
  EXPECT_TRUE(Load(s).Ok());
  // "~" is YAML's null. It clears the "set" stored earlier, so the required check has to run after
  // the variables.
  env.Set("CONFIGURATOR_MUST", "~");
  EXPECT_EQ(Load(s).Text(), "Must is required, but blank") << "a null variable blanks the field";
}

// A null pointer gives the same error as an int, as there is no record to fill; a non-null one is
// followed and its record loaded.
TEST_F(LoaderTest, OnlyRecordsCanBeLoaded) {
  int number = 0;
  EXPECT_EQ(Load(number).Text(), "invalid config, should be struct");
  std::unique_ptr<sample::Sample> none;
  EXPECT_EQ(Load(none).Text(), "invalid config, should be struct");
  auto some = std::make_unique<sample::Sample>();
  EXPECT_TRUE(Load(some).Ok());
  EXPECT_EQ(some->Title, "untitled");
}

// Load does not reset its target: b.yaml has no child section, so the Name from the first load
// remains while Level goes from 1 to 2.
TEST_F(LoaderTest, LoadingTwiceOverlays) {
  sample::Sample s;
  ASSERT_TRUE(LoadSample(s, {dir.Write("a.yaml", "lvl: 1\nchild: {name: a}\n")}).Ok());
  ASSERT_TRUE(LoadSample(s, {dir.Write("b.yaml", "lvl: 2\n")}).Ok());
  EXPECT_EQ(s.Level, 2);
  EXPECT_EQ(s.Child.Name, "a");
}

}  // namespace
