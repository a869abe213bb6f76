// The TOML reader; the only translation unit that includes toml++.
#include <toml++/toml.h>

#include <string>

#include "commons/config/reader_support.h"
#include "commons/config/readers.h"

namespace commons::config {
namespace {

// Decode accepts depth 1000 and fails at 1001. The root is depth 0, and each record field, list
// element and reference step adds one.
constexpr int kMaxDepth = 1000;

std::string_view TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "bool";
    // No destination kind accepts the date and time types; their names are needed only for the
    // text of Mismatch.
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

errors::Error Mismatch(const toml::node& node, const Type& type) {
  return errors::New("toml: line " + std::to_string(node.source().begin.line) +
                     ": incompatible types: TOML value has type " +
                     std::string(TypeName(node.type())) + "; destination has type " +
                     std::string(type.name));
}

errors::Error OutOfRange(const toml::node& node, const Type& type) {
  return errors::New("toml: line " + std::to_string(node.source().begin.line) + ": value " +
                     "is out of range for " + std::string(type.name));
}

// The destination type picks the branch and the node must fit it. The first error ends the walk,
// and values stored before it stay in the target.
errors::Error Decode(const toml::node& node, const Type& type, void* value, int depth) {
  if (depth > kMaxDepth) return errors::New("toml: document nested too deeply");
  switch (type.kind) {
    case Kind::Text:
      if (const auto* s = node.as_string()) {
        *static_cast<std::string*>(value) = s->get();
        return {};
      }
      return Mismatch(node, type);
    case Kind::Bool:
      if (const auto* b = node.as_boolean()) {
        *static_cast<bool*>(value) = b->get();
        return {};
      }
      return Mismatch(node, type);
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
      // An integer node may fill a Float, so 3 is accepted for a double, but 3.0 for an Int fails
      // the kind test below and becomes a mismatch.
      if (const auto* i = node.as_integer()) {
        if (!detail::StoreSigned(type, value, i->get())) return OutOfRange(node, type);
        return {};
      }
      if (const auto* f = node.as_floating_point(); f != nullptr && type.kind == Kind::Float) {
        if (!detail::StoreFloat(type, value, f->get())) return OutOfRange(node, type);
        return {};
      }
      return Mismatch(node, type);
    case Kind::Record: {
      const toml::table* table = node.as_table();
      if (table == nullptr) return Mismatch(node, type);
      std::vector<detail::KeyedField> fields = detail::KeyedFields(type.record(), "toml");
      // The loop runs over the document's keys, not the record's fields, so a field the document
      // does not name keeps the value it had. Keys that match no field are skipped.
      for (auto&& [key, item] : *table) {
        const detail::KeyedField* f = detail::MatchKey(fields, key.str());
        if (f == nullptr) continue;
        if (errors::Error err = Decode(item, f->field->type(), f->Access(value), depth + 1)) {
          return err;
        }
      }
      return {};
    }
    case Kind::Reference:
      // A reference takes no level in the document: the same node is decoded again into the
      // storage that emplace returns.
      return Decode(node, type.element(), type.emplace(value), depth + 1);
    case Kind::List: {
      const toml::array* array = node.as_array();
      if (array == nullptr) return Mismatch(node, type);
      // The list must have its full size before at() is asked for the address of an element.
      type.resize(value, array->size());
      for (size_t i = 0; i < array->size(); ++i) {
        if (errors::Error err = Decode((*array)[i], type.element(), type.at(value, i), depth + 1)) {
          return err;
        }
      }
      return {};
    }
    case Kind::Other:
      return Mismatch(node, type);
  }
  return {};
}

}  // namespace

errors::Error DecodeTOML(Target target, std::string_view text) {
  // Declared outside the try block so that the tree is still alive when Decode walks it.
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so its handler must come first or the line number
    // would be lost.
    return errors::New("toml: line " + std::to_string(e.source().begin.line) + ": " +
                       std::string(e.description()));
  } catch (const std::exception& e) {
    return errors::New(std::string("toml: ") + e.what());
  }
  // The root is a table, so a target that is neither a record nor a reference leading to one ends
  // in Mismatch.
  return Decode(root, *target.type, target.value, 0);
}

}  // namespace commons::config
