#pragma once
// Errors as values: every fallible operation returns Result<T>; nothing is thrown across modules.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quorvel {

// What a caller may need to branch on; most callers only log Text().
enum class ErrorCode {
  Unknown,
  InvalidArgument,
  NotFound,
  Io,
  Timeout,
  Transport,  // network or protocol failure talking to a peer
  Decode,
  Closed,  // the resource (channel, device, queue) is closed
  NoDevice,
  Pending,     // the back end asks to be asked again later (an approval not given yet)
  Unhealthy,   // the back end's health check failed
  ConfigLoad,  // the configuration could not be bound or its client built
  TooLarge,    // more than the caller takes (a file, a body)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::Unknown)
      : code_(code), text_(std::move(text)) {}

  ErrorCode Code() const { return code_; }
  const std::string& Text() const { return text_; }

  // Adds what the caller was doing: "reading quorvel.conf: <text>".
  Error Context(const std::string& what) const { return Error(what + ": " + text_, code_); }

 private:
  ErrorCode code_ = ErrorCode::Unknown;
  std::string text_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::Unknown) {
  return tl::unexpected<Error>(Error(std::move(text), code));
}
inline tl::unexpected<Error> Fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace quorvel

// Returns the error of a failed Result/Status from the enclosing function.
#define QUORVEL_TRY(...)                                  \
  do {                                                    \
    auto quorvelTryResult_ = (__VA_ARGS__);               \
    if (!quorvelTryResult_) {                             \
      return ::tl::unexpected(quorvelTryResult_.error()); \
    }                                                     \
  } while (false)

#define QUORVEL_TRY_CONCAT_(a, b) a##b
#define QUORVEL_TRY_NAME_(line) QUORVEL_TRY_CONCAT_(quorvelTryAssign_, line)

// `QUORVEL_TRY_ASSIGN(auto config, readConfig(path));` declares (or assigns) the value of a
// successful Result, or returns its error from the enclosing function. Not inside a one-line if.
#define QUORVEL_TRY_ASSIGN(target, ...)                                      \
  auto QUORVEL_TRY_NAME_(__LINE__) = (__VA_ARGS__);                          \
  if (!QUORVEL_TRY_NAME_(__LINE__)) {                                        \
    return ::tl::unexpected(std::move(QUORVEL_TRY_NAME_(__LINE__)).error()); \
  }                                                                          \
  target = std::move(*QUORVEL_TRY_NAME_(__LINE__))
