// A small record of the tests' own, with every shape the loader walks: scalars, a nested record,
// a reference, lists, embedded records with and without "anonymous", and tags of each reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/config/record.h"

namespace sample {

using commons::config::Embedded;
using commons::config::Field;
using commons::config::Record;

struct Inner {
  std::string Name;
  // Described with the default 3, so after a full load a Count of 0 becomes 3, also inside list
  // elements.
  int32_t Count = 0;
};

struct Base {
  std::string Host;
  uint16_t Port = 0;
};

struct Zone {
  std::string Region;
};

// The order in which DescribeRecord lists these fields is the order of the loader's walk, and
// tests depend on Title, Level, Flag in that sequence.
struct Sample {
  std::string Title;
  // The narrow type gives range tests an early limit: 127 fits and 128 must be refused.
  int8_t Level = 0;
  bool Flag = false;
  double Ratio = 0;
  uint64_t Big = 0;
  Inner Child;
  // Null means absent: the loader does not walk into it, and a decoded value creates the Inner.
  std::unique_ptr<Inner> Ref;
  // The optional keeps an absent list apart from an empty one, which a bare vector could not do.
  std::optional<std::vector<Inner>> Items;
  std::optional<std::vector<std::string>> Words;
  // The type is qualified because the member has the same name and hides it inside the struct.
  sample::Base Base;
  sample::Zone Zone;
  std::string Secret;
  std::string Hidden;
};

// The unnamed pointer serves to select the overload and is not read. The Record is a
// function-local static, built on the first call, so the returned reference stays valid for later
// callers.
inline const Record& DescribeRecord(const Inner*) {
  static const Record record{"Inner",
                             {
                                 Field<&Inner::Name>("Name"),
                                 Field<&Inner::Count>("Count", R"(default:"3")"),
                             }};
  return record;
}

inline const Record& DescribeRecord(const Base*) {
  static const Record record{"Base",
                             {
                                 Field<&Base::Host>("Host"),
                                 Field<&Base::Port>("Port"),
                             }};
  return record;
}

inline const Record& DescribeRecord(const Zone*) {
  static const Record record{"Zone", {Field<&Zone::Region>("Region")}};
  return record;
}

inline const Record& DescribeRecord(const Sample*) {
  // Each tag speaks to one reader or step, so a field can have several names: Level is "lvl" in
  // YAML but keeps its own name in TOML and JSON. Adding or moving an entry changes the loader's
  // walk and the tests that rely on its order.
  static const Record record{
      "Sample",
      {
          Field<&Sample::Title>("Title", R"(json:"title" default:"untitled")"),
          Field<&Sample::Level>("Level", R"(yaml:"lvl")"),
          Field<&Sample::Flag>("Flag"),
          Field<&Sample::Ratio>("Ratio"),
          Field<&Sample::Big>("Big", R"(toml:"big_number")"),
          Field<&Sample::Child>("Child"),
          Field<&Sample::Ref>("Ref"),
          Field<&Sample::Items>("Items"),
          Field<&Sample::Words>("Words"),
          Embedded<&Sample::Base>("Base"),
          Embedded<&Sample::Zone>("Zone", R"(anonymous:"true" yaml:",inline")"),
          Field<&Sample::Secret>("Secret", R"(env:"SAMPLE_SECRET_VALUE")"),
          Field<&Sample::Hidden>("Hidden", R"(json:"-" toml:"-" yaml:"-")"),
      }};
  return record;
}

// Two fields whose keys differ in letter case only.
struct Cased {
  // Described before KEY, so a key that matches neither spelling exactly goes here.
  std::string Key;
  std::string KEY;
};

inline const Record& DescribeRecord(const Cased*) {
  static const Record record{"Cased", {Field<&Cased::Key>("Key"), Field<&Cased::KEY>("KEY")}};
  return record;
}

// A record whose required field has no default, and one whose default cannot be decoded.
struct Strict {
  std::string Must;
  std::string Later;
};

// Must is listed first and is therefore the first to be reported when both are blank.
inline const Record& DescribeRecord(const Strict*) {
  static const Record record{"Strict",
                             {
                                 Field<&Strict::Must>("Must", R"(required:"true")"),
                                 Field<&Strict::Later>("Later", R"(required:"true")"),
                             }};
  return record;
}

struct BadDefault {
  // Holds at most 255, so the default 300 fails to decode while this is zero.
  uint8_t Small = 0;
};

inline const Record& DescribeRecord(const BadDefault*) {
  static const Record record{"BadDefault",
                             {
                                 Field<&BadDefault::Small>("Small", R"(default:"300")"),
                             }};
  return record;
}

}  // namespace sample
