// Record descriptions: what the loader and its file readers know of a configuration record.
// A record type supplies one by declaring, in its own namespace,
//
//   const commons::config::Record& DescribeRecord(const MyRecord*);
//
// and defining it with one line per field, in declaration order:
//
//   static const Record record{"MyRecord", {
//       Field<&MyRecord::Port>("Port", R"(json:"port" default:"80")"),
//       Embedded<&MyRecord::Base>("Base", R"(anonymous:"true")"),
//   }};
//
// Tags are written as in Go struct tags: key:"value" pairs separated by spaces.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace commons::config {

enum class Kind : uint8_t { Text, Bool, Int, Uint, Float, Record, Reference, List, Other };

struct Type;
struct Record;

// One field of a record. `access` turns a pointer to the record into a pointer to the field.
struct FieldInfo {
  std::string_view name;
  std::string_view tags;
  bool embedded = false;
  const Type& (*type)() = nullptr;
  void* (*access)(void* record) = nullptr;

  // The value of tag `key`; empty when the tag is not present.
  std::string_view Tag(std::string_view key) const;
};

struct Record {
  std::string_view name;
  std::vector<FieldInfo> fields;
};

// A value type as the loader sees it; every operation takes a pointer to a value of the type.
// Text is std::string, Bool bool, Int/Uint the fixed-width integers of `bits`, Float float or
// double by `bits`. A Reference is std::unique_ptr<T> or std::optional<T>; a List is
// std::optional<std::vector<T>>, so that an absent list differs from an empty one.
struct Type {
  Kind kind = Kind::Other;
  int bits = 0;
  std::string_view name;

  const Record& (*record)() = nullptr;  // Record

  const Type& (*element)() = nullptr;       // Reference: the referred type; List: the element type
  void* (*deref)(void* value) = nullptr;    // Reference: the referred value, or null when absent
  void* (*emplace)(void* value) = nullptr;  // Reference: the referred value, made blank if absent
  bool (*present)(const void* value) = nullptr;        // List
  size_t (*size)(const void* value) = nullptr;         // List
  void* (*at)(void* value, size_t index) = nullptr;    // List
  void (*resize)(void* value, size_t size) = nullptr;  // List: makes it present

  void (*setBlank)(void* value) = nullptr;
  bool (*otherIsBlank)(const void* value) = nullptr;  // Other
};

// The blank test of the loader: zero numbers, false, empty text, an absent reference or list, and
// a record whose every field is blank. A present reference is never blank.
bool IsBlank(const Type& type, const void* value);

namespace detail {

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {
  using Element = T;
};

template <class T>
concept Described = requires(const T* p) {
  { DescribeRecord(p) } -> std::same_as<const Record&>;
};

template <class T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Value = T;
};

}  // namespace detail

template <class T>
const Type& TypeOf();

namespace detail {

template <class T>
Type MakeType() {
  Type t;
  t.setBlank = [](void* v) { *static_cast<T*>(v) = T(); };
  if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::Text;
    t.name = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.name = "bool";
  } else if constexpr (std::is_integral_v<T> &&
                       (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) {
    t.kind = std::is_signed_v<T> ? Kind::Int : Kind::Uint;
    t.bits = static_cast<int>(sizeof(T) * 8);
    t.name = IntName<T>();
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    t.kind = Kind::Float;
    t.bits = static_cast<int>(sizeof(T) * 8);
    t.name = sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (Described<T>) {
    t.kind = Kind::Record;
    t.record = []() -> const Record& { return DescribeRecord(static_cast<const T*>(nullptr)); };
    t.name = "struct";
  } else if constexpr (IsUniquePtr<T>::value) {
    using E = typename IsUniquePtr<T>::Element;
    t.kind = Kind::Reference;
    t.name = "pointer";
    t.element = &TypeOf<E>;
    t.deref = [](void* v) -> void* { return static_cast<T*>(v)->get(); };
    t.emplace = [](void* v) -> void* {
      auto& p = *static_cast<T*>(v);
      if (!p) p = std::make_unique<E>();
      return p.get();
    };
  } else if constexpr (IsOptionalVector<T>::value) {
    using E = typename IsOptionalVector<T>::Element;
    t.kind = Kind::List;
    t.name = "slice";
    t.element = &TypeOf<E>;
    t.present = [](const void* v) { return static_cast<const T*>(v)->has_value(); };
    t.size = [](const void* v) -> size_t {
      auto& l = *static_cast<const T*>(v);
      return l ? l->size() : 0;
    };
    t.at = [](void* v, size_t i) -> void* { return &(**static_cast<T*>(v))[i]; };
    t.resize = [](void* v, size_t n) {
      auto& l = *static_cast<T*>(v);
      if (!l) l.emplace();
      l->resize(n);
    };
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Element;
    t.kind = Kind::Reference;
    t.name = "pointer";
    t.element = &TypeOf<E>;
    t.deref = [](void* v) -> void* {
      auto& o = *static_cast<T*>(v);
      return o ? &*o : nullptr;
    };
    t.emplace = [](void* v) -> void* {
      auto& o = *static_cast<T*>(v);
      if (!o) o.emplace();
      return &*o;
    };
  } else {
    t.kind = Kind::Other;
    t.name = "other";
    t.otherIsBlank = [](const void* v) {
      if constexpr (std::equality_comparable<T>) {
        return *static_cast<const T*>(v) == T();
      } else {
        return false;
      }
    };
  }
  return t;
}

}  // namespace detail

// The description of value type T.
template <class T>
const Type& TypeOf() {
  static const Type type = detail::MakeType<T>();
  return type;
}

// The field reached through member pointer M.
template <auto M>
FieldInfo Field(std::string_view name, std::string_view tags = {}) {
  using Traits = detail::MemberOf<decltype(M)>;
  using C = typename Traits::Class;
  using T = typename Traits::Value;
  FieldInfo f;
  f.name = name;
  f.tags = tags;
  f.type = &TypeOf<T>;
  f.access = [](void* record) -> void* { return &(static_cast<C*>(record)->*M); };
  return f;
}

// An embedded record: a nested record standing for its type, named after its type.
template <auto M>
FieldInfo Embedded(std::string_view name, std::string_view tags = {}) {
  FieldInfo f = Field<M>(name, tags);
  f.embedded = true;
  return f;
}

// A typed value handed to the loader or a reader.
struct Target {
  const Type* type;
  void* value;
};

template <class T>
Target TargetOf(T& value) {
  return Target{&TypeOf<T>(), &value};
}

}  // namespace commons::config
