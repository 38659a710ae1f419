#pragma once
// A command handler: request text in, reply text out, plus an error indication. The command
// server publishes the reply text in every case; the error is only for logs and tests.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace quorvel {

// What a request did to the world outside the process, as a requester must know it before it
// sends the job again.
enum class Outcome {
  Done,     // the job was done
  NotDone,  // nothing reached the device: safe to send again
  Unknown,  // bytes may have reached the device (a crash, a transfer cut off): look first
};

struct ActionResult {
  std::string reply;
  std::optional<Error> error;
  // Nothing outside the process changed (a version, a drawer's status, a request it ignores):
  // running it again is harmless, so the server does not keep it in its reply memory (which
  // costs a disk flush per request).
  bool readOnly = false;
  // The reply's AMQP content type; empty: "text/plain".
  std::string contentType = {};
  Outcome outcome = Outcome::Done;
  // The bytes the device took, where a print knows them.
  std::optional<std::uint64_t> bytes = {};
};

// How a peripheral queue's reply tells the outcome: AMQP headers beside the body, which stays
// as it ever was. `quorvel-outcome` is one of the three words below, as a string;
// `quorvel-bytes`, on a print's reply where the count is known, the bytes the device took, as
// a signed 64-bit integer.
inline constexpr std::string_view kOutcomeHeader = "quorvel-outcome";
inline constexpr std::string_view kBytesHeader = "quorvel-bytes";

// "done", "not-done", "unknown".
constexpr std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return "done";
    case Outcome::NotDone:
      return "not-done";
    case Outcome::Unknown:
      break;
  }
  return "unknown";
}

// Called by a handler that changes something outside the process (a print, a drawer's "open")
// once it holds the device, right before the first byte goes to it: the server keeps a record
// that the request started, so that it is never run again after the daemon ended in the middle.
// False when that record cannot be made durable (a full or failing disk): the handler then sends
// nothing and answers StartNotKept(), since a job run without its record could run twice after
// a crash. Empty where nobody listens.
using StartedFn = std::function<bool()>;

[[nodiscard]] inline bool NoteStarted(const StartedFn& started) {
  return !started || started();
}

// The answer of a handler whose start could not be kept: nothing reached the device.
inline ActionResult StartNotKept() {
  ActionResult result{"NOT OK", Error("the start of the job cannot be kept on disk")};
  result.outcome = Outcome::NotDone;
  return result;
}

// What a request says of itself beside its body, as the command server hands it on: the
// handler decides from these, never from the body, which command it is.
struct RequestProperties {
  std::string type;  // the AMQP type property; empty when the request has none
};

// A command handler. Made from a callable that takes the request; the request and the
// StartedFn to call before it touches the hardware; or those and the request's properties.
class ActionFn {
 public:
  using Full = std::function<ActionResult(const std::string& request, const StartedFn& started,
                                          const RequestProperties& properties)>;

  ActionFn() = default;
  template <typename F>
  requires std::is_invocable_r_v<ActionResult, F&, const std::string&, const StartedFn&,
                                 const RequestProperties&>
  ActionFn(F action) : run_(std::move(action)) {}  // NOLINT: a handler converts implicitly
  template <typename F>
  requires(
      !std::is_invocable_v<F&, const std::string&, const StartedFn&, const RequestProperties&> &&
      std::is_invocable_r_v<ActionResult, F&, const std::string&, const StartedFn&>)
      ActionFn(F action)  // NOLINT: a handler converts implicitly
      : run_([action = std::move(action)](const std::string& request, const StartedFn& started,
                                          const RequestProperties&) mutable {
          return action(request, started);
        }) {}
  template <typename F>
  requires(
      !std::is_invocable_v<F&, const std::string&, const StartedFn&> &&
      !std::is_invocable_v<F&, const std::string&, const StartedFn&, const RequestProperties&> &&
      std::is_invocable_r_v<ActionResult, F&, const std::string&>)
      ActionFn(F action)  // NOLINT: a handler converts implicitly
      : run_([action = std::move(action)](const std::string& request, const StartedFn&,
                                          const RequestProperties&) mutable {
          return action(request);
        }) {}

  ActionResult operator()(const std::string& request, const StartedFn& started = {},
                          const RequestProperties& properties = {}) const {
    return run_(request, started, properties);
  }
  explicit operator bool() const { return static_cast<bool>(run_); }

 private:
  Full run_;
};

}  // namespace quorvel
