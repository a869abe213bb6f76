// The failure value every module returns beside its result: an empty Error is success.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this holds a failure.
  explicit operator bool() const { return text_ != nullptr; }
  bool Ok() const { return text_ == nullptr; }

  // The failure's text; empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  // Shared so that copying a failure along a call chain never copies its text.
  std::shared_ptr<const std::string> text_;
};

inline Error New(std::string text) { return Error(std::move(text)); }

// An operation's result beside its failure, in the manner of (value, error).
template <class T>
using Result = std::pair<T, Error>;

}  // namespace errors
