/*
 * Converts the queue type between its setting and its AMQP name, and picks out of the broker's
 * errors the refusals after which `declareNow` serves the existing queue.
 */
#include "broker/queue_type.hpp"

#include "common/text.hpp"

namespace quorvel::broker {

std::string_view QueueTypeName(QueueType type) {
  return type == QueueType::Quorum ? "quorum" : "classic";
}

Result<QueueType> ParseQueueType(std::string_view text) {
  // Case does not matter and an empty setting means classic, but the error below quotes the text
  // as it was given.
  const std::string lower = AsciiLower(text);
  if (lower.empty() || lower == "classic") return QueueType::Classic;
  if (lower == "quorum") return QueueType::Quorum;
  return Fail("unknown queue type '" + std::string(text) + "' (\"classic\" or \"quorum\")",
              ErrorCode::InvalidArgument);
}

namespace detail {

std::optional<std::string> inequivalentArguments(std::string_view errorText) {
  // "server channel error 406: PRECONDITION_FAILED - inequivalent arg ..."
  constexpr std::string_view kCode = "error 406: ";
  constexpr std::string_view kName = "PRECONDITION_FAILED - ";
  constexpr std::string_view kWhat = "inequivalent arg '";
  const auto code = errorText.find(kCode);
  if (code == std::string_view::npos) return std::nullopt;
  std::string_view reason = errorText.substr(code + kCode.size());
  // An error without this prefix is accepted too.
  if (reason.substr(0, kName.size()) == kName) reason.remove_prefix(kName.size());
  if (reason.substr(0, kWhat.size()) != kWhat) return std::nullopt;
  const std::string_view argument = reason.substr(kWhat.size());
  // The closing quote makes the whole name match: "x-queue-type' for queue 'q'" passes, while a
  // longer name that merely starts the same does not.
  for (const std::string_view ours : {"x-queue-type'", "x-single-active-consumer'"}) {
    if (argument.substr(0, ours.size()) == ours) return std::string(reason);
  }
  return std::nullopt;  // e.g. 'durable': a transient queue is not one to serve as it is
}

}  // namespace detail
}  // namespace quorvel::broker
