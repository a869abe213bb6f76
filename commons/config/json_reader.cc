/*
 * Parses a JSON text, then walks its values side by side with the Type description of the target
 * and stores each one in place. Decode chooses by the target's kind; for a record, DecodeRecord
 * looks up the field of each member and calls Decode again for it. The first error ends the
 * storing and is handed back up through the calls, leaving what was already stored. When a report
 * is wanted, each level down gets a Trail with a longer path, from which skipped keys and the
 * refused value are named.
 */
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "commons/config/reader_support.h"
#include "commons/config/readers.h"
#include "json/json.h"

namespace commons::config {
namespace {

errors::Error Mismatch(const json::Value& v, const Type& type) {
  return errors::New("json: cannot unmarshal " + std::string(json::KindName(v.kind())) + " into " +
                     std::string(type.name) + " at offset " + std::to_string(v.Offset()));
}

// The way down to the value being decoded, kept only when a report asks for it.
struct Trail {
  LoadReport* report = nullptr;
  std::string path;

  // At the root the key stands alone, so "gRpc" and then "Port" give "gRpc.Port". List positions
  // are joined the same way, as in "hosts.0".
  std::string Below(std::string_view key) const {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }
};

errors::Error Decode(const json::Value& v, const Type& type, void* value, Trail& trail);

// Needs a non-null `trail.report`, which the caller checks first. The file name is taken from
// `FailedIn`, so that must be set before decoding starts.
void NoteUnknownKey(Trail& trail, std::string_view key,
                    const std::vector<detail::KeyedField>& fields) {
  std::vector<std::string_view> known;
  for (const detail::KeyedField& f : fields) known.push_back(f.key);
  trail.report->UnknownKeys.push_back(
      {trail.report->FailedIn, trail.Below(key), std::string(detail::NearestKey(key, known))});
}

errors::Error DecodeRecord(const json::Value& v, const Type& type, void* value, Trail& trail) {
  if (v.kind() != json::Kind::Object) return Mismatch(v, type);
  std::vector<detail::KeyedField> fields = detail::KeyedFields(type.record(), "json");
  errors::Error err;
  v.ForEachMember([&](std::string_view key, const json::Value& member) {
    // The callback returns nothing and so cannot end the walk; this test keeps later members from
    // being stored or replacing the first error.
    if (err) return;
    const detail::KeyedField* f = detail::MatchKey(fields, key);
    if (f == nullptr) {
      if (trail.report) NoteUnknownKey(trail, key, fields);
      return;
    }
    if (!trail.report) {
      err = Decode(member, f->field->type(), f->Access(value), trail);
      return;
    }
    Trail below{trail.report, trail.Below(key)};
    err = Decode(member, f->field->type(), f->Access(value), below);
    // The innermost call sets the path first and the outer ones find it filled, so "gRpc.Port" is
    // not shortened to "gRpc" on the way up. This relies on `FailedKey` being empty when decoding
    // starts.
    if (err && trail.report->FailedKey.empty()) trail.report->FailedKey = below.path;
  });
  return err;
}

errors::Error Decode(const json::Value& v, const Type& type, void* value, Trail& trail) {
  // Stands before the switch, so null is accepted for a target of any kind, even Other.
  if (v.IsNull()) {
    // A null leaves scalars and records as they are and makes references and lists absent.
    if (type.kind == Kind::Reference || type.kind == Kind::List) type.setBlank(value);
    return {};
  }
  switch (type.kind) {
    case Kind::Text: {
      if (v.kind() != json::Kind::String) return Mismatch(v, type);
      auto [text, err] = v.String();
      if (err) return err;
      *static_cast<std::string*>(value) = std::move(text);
      return {};
    }
    case Kind::Bool: {
      if (v.kind() != json::Kind::Bool) return Mismatch(v, type);
      auto [b, err] = v.Bool();
      if (err) return err;
      *static_cast<bool*>(value) = b;
      return {};
    }
    case Kind::Int: {
      if (v.kind() != json::Kind::Number) return Mismatch(v, type);
      auto [n, err] = v.Int(type.bits);
      if (err) return err;
      detail::StoreSigned(type, value, n);
      return {};
    }
    case Kind::Uint: {
      if (v.kind() != json::Kind::Number) return Mismatch(v, type);
      auto [n, err] = v.Uint(type.bits);
      if (err) return err;
      detail::StoreUnsigned(type, value, n);
      return {};
    }
    case Kind::Float: {
      if (v.kind() != json::Kind::Number) return Mismatch(v, type);
      std::string raw(v.Raw());
      double d = std::strtod(raw.c_str(), nullptr);
      // A literal such as 1e999 becomes infinity in strtod and is refused here; 1e39 is finite as
      // a double but too large for a 32-bit float, so StoreFloat refuses it.
      if (!std::isfinite(d) || !detail::StoreFloat(type, value, d)) {
        return errors::New("json: cannot unmarshal number " + raw + " into " +
                           std::string(type.name) + " at offset " + std::to_string(v.Offset()));
      }
      return {};
    }
    case Kind::Record:
      return DecodeRecord(v, type, value, trail);
    case Kind::Reference:
      // A reference already present is decoded into, not replaced, and adds nothing to the path.
      // One made here stays present even if decoding its value then fails.
      return Decode(v, type.element(), type.emplace(value), trail);
    case Kind::List: {
      if (v.kind() != json::Kind::Array) return Mismatch(v, type);
      std::vector<json::Value> elements = v.Elements();
      // Elements already in the list are decoded over, so records among them keep fields the array
      // does not name; surplus ones are dropped. An empty array leaves a present list of size 0,
      // unlike null.
      type.resize(value, elements.size());
      for (size_t i = 0; i < elements.size(); ++i) {
        Trail element{trail.report, trail.report ? trail.Below(std::to_string(i)) : ""};
        if (errors::Error err = Decode(elements[i], type.element(), type.at(value, i), element)) {
          if (trail.report && trail.report->FailedKey.empty())
            trail.report->FailedKey = element.path;
          return err;
        }
      }
      return {};
    }
    case Kind::Other:
      return Mismatch(v, type);
  }
  // Each case returns, so this is reached only if `kind` holds a value outside the enum.
  return {};
}

}  // namespace

errors::Error DecodeJSON(Target target, std::string_view text, LoadReport* report) {
  auto [document, err] = json::Document::Parse(text);
  if (err) return err;
  // The path starts empty, so reported key paths are relative to `target`.
  Trail trail{report, ""};
  return Decode(document.Root(), *target.type, target.value, trail);
}

}  // namespace commons::config
