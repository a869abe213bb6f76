// The contract's messages: their wire bytes, their registration by name, and reading answers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_grpc.grpc.pb.h"
#include "server_grpc.pb.h"

namespace {

// Pins the protobuf contract from two sides: the encoding tests compare messages built through
// setters with hand-written bytes, and the registration tests compare the descriptors in the
// generated pool with tables of names, numbers and types. Bytes pushes one char per integer, so a
// zero byte is kept, where a plain C string would end at it. The tests share no message objects
// and depend on no order among themselves.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// An empty target or method encodes like one never set, but each element of params is added, empty
// ones included.
ServerInput Input(std::string target, std::string method, std::vector<std::string> params) {
  ServerInput in;
  in.set_target(std::move(target));
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

TEST(ServerInputEncoding, WireBytes) {
  struct Case {
    const char* name;
    ServerInput input;
    std::string bytes;
  };
  // A tag byte is field number * 8 + wire type, and type 2 means a length follows: 0x0A is field
  // 1, 0x12 field 2, 0x1A field 3. So 0x1A 0x01 0x78 is the param "x" and 0x1A 0x00 an empty one,
  // which has to stay on the wire or later params would shift position.
  const std::vector<Case> cases = {
      {"empty", Input("", "", {}), ""},
      {"target method and params with an empty one", Input("A", "b", {"x", ""}),
       Bytes({0x0A, 0x01, 0x41, 0x12, 0x01, 0x62, 0x1A, 0x01, 0x78, 0x1A, 0x00})},
      {"only an empty param", Input("", "", {""}), Bytes({0x1A, 0x00})},
      {"params keep their order", Input("", "", {"b", "a"}),
       Bytes({0x1A, 0x01, 'b', 0x1A, 0x01, 'a'})},
      {"method without target", Input("", "m", {}), Bytes({0x12, 0x01, 'm'})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.input.SerializeAsString(), c.bytes) << c.name;
    // The round trip checks the reading side too: a param dropped or reordered while parsing would
    // change the bytes written again.
    ServerInput back;
    ASSERT_TRUE(back.ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(back.SerializeAsString(), c.bytes) << c.name;
  }
}

TEST(ServerParamEncoding, WireBytes) {
  ServerParam p;
  EXPECT_EQ(p.SerializeAsString(), "");
  EXPECT_FALSE(p.iscollection());
  p.set_type("T");
  p.set_data("d");
  p.set_iscollection(true);
  // The bool is field 3 as a varint, wire type 0, hence the tag 3 * 8 + 0 = 0x18. While false it
  // takes no bytes.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'T', 0x12, 0x01, 'd', 0x18, 0x01}));
}

TEST(ServerOutputDecoding, Answers) {
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
    std::string result;
  };
  // In the unknown-fields case, 0x10 0x05 is a varint for field 2 and 0x1A 0x01 'z' a string for
  // field 3; the result between them must still be found. The truncated case announces five bytes
  // but holds one, and in the last case each 0xFF says another tag byte follows, so the tag never
  // ends.
  const std::vector<Case> cases = {
      {"no fields", "", true, ""},
      {"result", Bytes({0x0A, 0x02, 'o', 'k'}), true, "ok"},
      {"unknown fields skipped", Bytes({0x10, 0x05, 0x0A, 0x01, 'r', 0x1A, 0x01, 'z'}), true, "r"},
      {"truncated length", Bytes({0x0A, 0x05, 'a'}), false, ""},
      {"invalid tag", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false, ""},
  };
  for (const Case& c : cases) {
    ServerOutput out;
    EXPECT_EQ(out.ParseFromString(c.bytes), c.parses) << c.name;
    // After a failed parse the message may be partly filled, so its content is compared only on
    // success.
    if (c.parses) {
      EXPECT_EQ(out.result(), c.result) << c.name;
    }
  }
}

TEST(Registration, MessagesAndFileAreFoundByName) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("server_grpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);

  struct Field {
    const char* name;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated;
    // The JSON name is part of the contract for JSON mappings and is separate from the C++
    // accessor, which is lower case: iscollection() for isCollection.
    const char* jsonName;
  };
  struct Message {
    const char* name;
    // Position in the file's declaration order, from 0; reordering the messages in the schema
    // breaks this check.
    int index;
    std::vector<Field> fields;
  };
  using FD = google::protobuf::FieldDescriptor;
  const std::vector<Message> messages = {
      {"ServerInput",
       0,
       {{"target", 1, FD::TYPE_STRING, false, "target"},
        {"method", 2, FD::TYPE_STRING, false, "method"},
        {"params", 3, FD::TYPE_STRING, true, "params"}}},
      {"ServerParam",
       1,
       {{"type", 1, FD::TYPE_STRING, false, "type"},
        {"data", 2, FD::TYPE_STRING, false, "data"},
        {"isCollection", 3, FD::TYPE_BOOL, false, "isCollection"}}},
      {"ServerOutput", 2, {{"result", 1, FD::TYPE_STRING, false, "result"}}},
  };
  ASSERT_EQ(file->message_type_count(), 3);
  for (const Message& m : messages) {
    const google::protobuf::Descriptor* d = pool->FindMessageTypeByName(m.name);
    ASSERT_NE(d, nullptr) << m.name;
    EXPECT_EQ(d->file(), file) << m.name;
    EXPECT_EQ(d->index(), m.index) << m.name;
    // The loop below looks fields up by name and would miss an added one; the count catches it.
    ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size())) << m.name;
    for (const Field& f : m.fields) {
      const FD* fd = d->FindFieldByName(f.name);
      ASSERT_NE(fd, nullptr) << m.name << "." << f.name;
      EXPECT_EQ(fd->number(), f.number) << f.name;
      EXPECT_EQ(fd->type(), f.type) << f.name;
      EXPECT_EQ(fd->is_repeated(), f.repeated) << f.name;
      EXPECT_EQ(fd->json_name(), f.jsonName) << f.name;
    }
  }
  // A fresh pool built from the embedded descriptor agrees with the generated one.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  google::protobuf::DescriptorPool fresh;
  // BuildFile returns null on an invalid file or a missing import; having no dependencies, this
  // one builds in an empty pool.
  EXPECT_NE(fresh.BuildFile(proto), nullptr);
}

TEST(Registration, ServiceHasExecAndExecStream) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("KolvantaApiServer");
  ASSERT_NE(service, nullptr);
  struct Method {
    const char* name;
    bool serverStreaming;
  };
  const Method methods[] = {{"exec", false}, {"execStream", true}};
  // Must stop the test on a mismatch, since method(i) below needs a valid index.
  ASSERT_EQ(service->method_count(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(method->name(), methods[i].name);
    EXPECT_EQ(method->input_type()->full_name(), "ServerInput");
    EXPECT_EQ(method->output_type()->full_name(), "ServerOutput");
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), methods[i].serverStreaming);
  }
}

TEST(Messages, DefaultsAndReset) {
  const ServerInput& absent = ServerInput::default_instance();
  EXPECT_EQ(absent.params_size(), 0);
  EXPECT_EQ(absent.target(), "");
  EXPECT_FALSE(ServerParam::default_instance().iscollection());
  EXPECT_EQ(ServerOutput::default_instance().result(), "");

  ServerInput in = Input("A", "b", {"x"});
  in.Clear();
  EXPECT_EQ(in.SerializeAsString(), "");
  // Text format prints a repeated field once per element, so the empty param shows up as well.
  EXPECT_EQ(Input("A", "b", {"x", ""}).ShortDebugString(),
            R"(target: "A" method: "b" params: "x" params: "")");
}

}  // namespace
