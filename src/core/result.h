// Errors as values.
//
// Status is "ok" or an error; Result<T> is a T or an error. An error has a
// code callers switch on and a message that logs and listings print as it
// stands. Both are [[nodiscard]] so a failure cannot be ignored by accident.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qz::core {

// One set of codes for the whole agent: the general conditions first, then
// the few specific ones a caller acts on differently.
enum class Code : std::uint8_t {
  kOk = 0,
  kUnknown,             // no more specific code applies
  kInvalidArgument,     // the input or a setting is malformed
  kNotFound,            // a named thing does not exist
  kEndOfStream,         // nothing more will come ("EOF")
  kUnavailable,         // a peer, device or service cannot be reached now; a retry may succeed
  kUnimplemented,       // this platform or peer does not support what was asked
  kOutOfRange,          // a size or count is beyond what is allowed
  kDataLoss,            // input is truncated or damaged
  kFailedPrecondition,  // the state does not allow it (not running, already closed)
  kPermissionDenied,    // the process may not do it
  kInternal,            // a broken invariant of our own

  // Specific conditions.
  kFilterIPv6,          // a capture filter failed on its IPv6 terms: retry without IPv6
  kNotMongo,            // the stream is another protocol (HTTP on the driver port)
};

// The code's name, for tests and debug logs.
std::string_view CodeName(Code c);

class Error {
 public:
  explicit Error(std::string message, Code code = Code::kUnknown) : message_(std::move(message)), code_(code) {}
  Error(Code code, std::string message) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  Code code() const { return code_; }

 private:
  std::string message_;
  Code code_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : code_(e.code() == Code::kOk ? Code::kUnknown : e.code()), message_(std::move(e).message()) {}  // NOLINT: implicit by design
  static Status Ok() { return {}; }
  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The same failure as an Error (for a Result of another type).
  Error error() const { return Error(code_, message_); }

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  Code code() const { return ok() ? Code::kOk : std::get<1>(v_).code(); }
  const std::string& message() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<1>(v_).message();
  }
  Status status() const { return ok() ? Status() : Status(std::get<1>(v_)); }
  // The failure, to pass on as another Result's (only when !ok()).
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qz::core
