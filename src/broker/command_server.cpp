#include "broker/command_server.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "broker/link.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {
namespace {

// The answer to a request that started before the daemon ended and has no reply kept.
constexpr const char* kOutcomeUnknown = "NOT OK";

// How a log line names a request: its ids (which the back end chooses), never its body; bytes
// outside printable ASCII as '?', so that an id cannot forge a log line.
std::string describeId(const Delivery& request) {
  const auto printable = [](std::string text) {
    for (char& c : text)
      if (c < 0x20 || c > 0x7e) c = '?';
    return text;
  };
  if (!request.messageId.empty()) return "message id " + printable(request.messageId);
  if (!request.correlationId.empty()) return "correlation id " + printable(request.correlationId);
  return "no id";
}

// What a reply answered from the memory tells: the first reply's outcome and bytes.
Told toldByMemory(const Remembered& found) {
  return {found.outcome, found.bytes};
}

}  // namespace

CommandServer::CommandServer(std::string queue, ActionFn action, std::shared_ptr<Link> link,
                             std::shared_ptr<Channel> channel,
                             std::shared_ptr<DeliveryQueue> deliveries,
                             std::filesystem::path memoryFile, std::string refusal, Replies replies)
    : queue_(std::move(queue)),
      action_(std::move(action)),
      refusal_(std::move(refusal)),
      replies_(replies),
      link_(std::move(link)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)),
      memory_(queue_, std::move(memoryFile)) {}

CommandServer::~CommandServer() {
  Stop();
}

void CommandServer::Start() {
  memory_.Load();
  thread_ = Thread("serve-" + queue_, [this](std::stop_token) { run(); });
}

void CommandServer::Stop() {
  deliveries_->Close();  // what ends run()
  thread_.Stop();
}

void CommandServer::run() {
  // Steps the disk refused are written as soon as it takes them, requests or not.
  constexpr std::chrono::seconds kRetryPause(2);
  for (;;) {
    auto request =
        deliveries_->Pop(memory_.Unwritten() ? std::optional(kRetryPause) : std::nullopt);
    if (request) {
      handle(*request);
    } else if (deliveries_->Closed()) {
      return;
    } else {
      note(memory_.Flush());
    }
  }
}

void CommandServer::handle(const Delivery& request) {
  if (request.oversized) {
    logger::Printf("Refused a request of %llu bytes on %s: larger than %llu bytes",
                   static_cast<unsigned long long>(request.bodySize), queue_,
                   static_cast<unsigned long long>(kMaxRequestBody));
    answer(request, "text/plain", refusal_, {Outcome::NotDone, std::nullopt});
    return;
  }
  // A message id names a job and all its retries, so any request with it is answered from
  // memory; without one, only a redelivered copy is known to be the request handled before (a
  // fresh request with the same fields is a new one).
  const std::string digest =
      request.messageId.empty()
          ? requestDigest(request.correlationId, request.replyTo, request.body)
          : messageIdDigest(request.messageId);
  std::optional<std::string> reply;
  std::string contentType = "text/plain";  // a reply from memory is plain text
  Told told;
  if (!request.messageId.empty() || request.redelivered) {
    // A job whose first try never reached the device runs again: that is what its answer said.
    if (auto found = memory_.Find(digest); found && found->outcome != Outcome::NotDone) {
      reply = found->reply;
      told = toldByMemory(*found);
      if (!reply) {
        // Started on the hardware when the daemon ended, without a reply: perhaps printed. Run
        // again it could print twice; "OK" could claim a print that never came out.
        logger::Printf(
            "Outcome unknown of a request on %s (%s): it started before the daemon "
            "ended; answered NOT OK",
            queue_, describeId(request));
        reply = kOutcomeUnknown;
        told = {Outcome::Unknown, std::nullopt};
        note(memory_.Remember(digest, {*reply, Outcome::Unknown}));
      }
    }
  }
  if (!reply) {
    reply.emplace();
    bool readOnly = false;
    bool started = false;
    const StartedFn noteStart = [&] {
      if (started) return true;
      started = true;
      const Status kept = memory_.Start(digest);
      note(kept);
      return static_cast<bool>(kept);
    };
    try {
      ActionResult result = action_(request.body, noteStart, RequestProperties{request.type});
      *reply = std::move(result.reply);
      readOnly = result.readOnly;
      if (!result.contentType.empty()) contentType = std::move(result.contentType);
      told = {result.outcome, result.bytes};
    } catch (const std::exception& error) {
      logger::Printf("%s: %s", "Command handler failed", error.what());
      told = {started ? Outcome::Unknown : Outcome::NotDone, std::nullopt};
    } catch (...) {
      logger::Printf("%s: %s", "Command handler failed", "unknown exception");
      told = {started ? Outcome::Unknown : Outcome::NotDone, std::nullopt};
    }
    // Kept on disk before the acknowledgement can go: a delivery that comes again after any
    // end of the daemon finds it. A started request is kept whatever its handler says.
    if (!readOnly || started) note(memory_.Remember(digest, {*reply, told.outcome, told.bytes}));
  }
  answer(request, std::move(contentType), std::move(*reply), told);
}

void CommandServer::answer(const Delivery& request, std::string contentType, std::string body,
                           const Told& told) {
  Message message{request.replyTo, std::move(contentType), request.correlationId, std::move(body)};
  if (replies_ == Replies::WithOutcome) {
    message.headers.push_back(
        {std::string(kOutcomeHeader), std::string(OutcomeName(told.outcome))});
    if (told.bytes) {
      message.headers.push_back(
          {std::string(kBytesHeader), static_cast<std::int64_t>(*told.bytes)});
    }
  }
  link_->Reply(channel_->Id(), std::move(message), request);
}

void CommandServer::note(const Status& kept) {
  if (!kept && !memoryFailed_) {
    logger::Printf("%s: %s", "Failed to remember a handled request", kept.error().Text());
  }
  if (kept && memoryFailed_ && !memory_.Unwritten()) {
    logger::Printf("The handled requests of %s are on disk again", queue_);
  }
  memoryFailed_ = !kept || memory_.Unwritten();
}

ServerRegistry& ServerRegistry::Instance() {
  static ServerRegistry registry;
  return registry;
}

bool ServerRegistry::Claim(const std::string& queue) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    const auto found = live_.find(queue);
    return found == live_.end() || found->second;
  });
  if (live_.count(queue) != 0) return false;
  live_.emplace(queue, false);
  return true;
}

void ServerRegistry::Settle(const std::string& queue, bool live) {
  {
    std::lock_guard lock(mutex_);
    if (live) {
      live_[queue] = true;
    } else {
      live_.erase(queue);
    }
  }
  changed_.notify_all();
}

}  // namespace quorvel::broker::detail
