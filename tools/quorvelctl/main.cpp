// quorvelctl: requests to a quorvel box through its broker, as a back end sends them, and a
// readable view of ESC/POS bytes. `quorvelctl --help` tells the commands.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "allow.hpp"
#include "command_line.hpp"
#include "config/config.hpp"
#include "doctor.hpp"
#include "escpos_render.hpp"
#include "request.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::ctl;

// Messages go to standard error, so standard output carries only the rendering, reply, report or
// help text and can be piped on.
void complain(const std::string& text) {
  std::fprintf(stderr, "quorvelctl: %s\n", text.c_str());
}

// The stream-buffer iterators copy raw bytes, so white space and NUL bytes of a print job survive.
// Input with no bytes gives an empty string, not an error; only a stream that went bad while
// reading fails.
Result<std::string> readAll(std::istream& in, const std::string& name) {
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail("reading " + name + " failed", ErrorCode::Io);
  return bytes;
}

// "-" means standard input, so a file of that name has to be given as "./-".
Result<std::string> readInput(const std::string& path) {
  if (path == "-") return readAll(std::cin, "standard input");
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("cannot open " + path, ErrorCode::Io);
  return readAll(file, path);
}

// The flush is part of the test because fwrite may only fill the stdio buffer; a full disk or a
// closed pipe can show up as late as the flush.
bool writeOut(const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
         std::fflush(stdout) == 0;
}

// Raw bytes come from standard input when there are no arguments; otherwise each argument is hex
// text. The decoded arguments are joined before rendering, so a command may be split between them:
// "1B" and "6405" together render as [FEED 5]. One bad argument ends the run before anything is
// rendered.
int render(const std::vector<std::string>& args) {
  std::string bytes;
  if (args.empty()) {
    auto input = readInput("-");
    if (!input) {
      complain(input.error().Text());
      return kUsage;
    }
    bytes = std::move(*input);
  }
  for (const auto& hex : args) {
    auto decoded = DecodeHex(hex);
    if (!decoded) {
      complain(decoded.error().Text());
      return kUsage;
    }
    bytes += *decoded;
  }
  return writeOut(RenderEscPos(bytes)) ? kSuccess : kBrokerError;
}

// What each command counts as success.
bool isSuccess(const std::string& command, const std::string& reply) {
  if (command == "print" || command == "open" || command == "drawer-open") return reply == "OK";
  if (command == "status" || command == "drawer-status")
    return reply == "open" || reply == "closed";
  return true;  // version, send: any reply
}

int exchange(const Invocation& invocation) {
  const std::string& command = invocation.command->name;
  const auto& args = invocation.args;
  std::string queue = args[0], body;
  if (command == "version") {
    queue = config::BoxQueueName(args[0]);
    body = "version";
  } else if (command == "print") {
    auto input = readInput(args[1]);
    if (!input) {
      complain(input.error().Text());
      return kUsage;
    }
    body = std::move(*input);
  } else if (command == "open" || command == "status") {
    body = command;
  } else if (command == "drawer-open" || command == "drawer-status") {
    // The printer's queue tells these by their type; the body is never read.
  } else {
    body = args[1];
  }

  const bool kick = command == "drawer-open" || command == "drawer-status";
  auto reply =
      Call({invocation.url, invocation.caCertFile, invocation.timeout, kick ? command : ""}, queue,
           body);
  if (!reply) {
    complain(reply.error().Text());
    const auto code = reply.error().Code();
    return code == ErrorCode::Timeout || code == ErrorCode::NotFound ? kNoReply : kBrokerError;
  }
  const std::string& answer = reply->body;
  if (!writeOut(answer)) {
    complain("writing the reply failed");
    return kBrokerError;
  }
  // On a terminal the next prompt starts on a line of its own; standard output stays exact.
  if (::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO) &&
      (answer.empty() || answer.back() != '\n')) {
    std::fputc('\n', stderr);
  }
  // What the box says happened, one "name: value" line each on standard error (standard output
  // holds the body alone): "quorvel-outcome: unknown", "quorvel-bytes: 409599".
  for (const auto& [name, value] : reply->headers)
    std::fprintf(stderr, "%s: %s\n", name.c_str(), value.c_str());
  if (isSuccess(command, answer)) return kSuccess;
  complain(answer.empty() ? command + ": empty reply (the box met an error)"
                          : command + ": the reply is not a success");
  return kOtherReply;
}

// The facts of the box that `invocation.remote` names, from its answer to "status"; none (with
// the exit status) when no answer came. A box too old to know "status" is a problem of its own.
std::optional<doctor::Facts> askBox(const Invocation& invocation, int& exit) {
  const std::string queue = config::BoxQueueName(invocation.remote);
  auto reply = Call({invocation.url, invocation.caCertFile, invocation.timeout}, queue, "status");
  if (!reply) {
    complain(reply.error().Text());
    const auto code = reply.error().Code();
    exit = code == ErrorCode::Timeout || code == ErrorCode::NotFound ? kNoReply : kBrokerError;
    return std::nullopt;
  }
  if (reply->body == "unknown action") {
    complain("doctor: box " + invocation.remote +
             " does not know \"status\" (its daemon is older); ask it \"version\"");
    exit = kOtherReply;
    return std::nullopt;
  }
  return doctor::RemoteFacts(invocation.remote, queue,
                             nlohmann::json::parse(reply->body, nullptr, false),
                             std::time(nullptr));
}

int runDoctor(const Invocation& invocation) {
  doctor::Facts facts;
  if (invocation.remote.empty()) {
    facts = doctor::Gather({invocation.dir, invocation.runtimeDir});
  } else {
    // askBox sets this on both of its paths that return no facts, so the starting value is never
    // the result of a failed query.
    int exit = kSuccess;
    auto asked = askBox(invocation, exit);
    if (!asked) return exit;
    facts = std::move(*asked);
  }
  const auto checks = doctor::Judge(facts);
  const std::string report = invocation.json ? doctor::JsonReport(facts, checks).dump(2) + "\n"
                                             : doctor::HumanReport(facts, checks);
  // A report that could not be written counts as a problem, whatever the checks found.
  if (!writeOut(report)) return static_cast<int>(doctor::Verdict::Problem);
  return doctor::ExitStatus(checks);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // allow has options of its own and needs no broker.
  if (!args.empty() && args[0] == "allow") return RunAllow({args.begin() + 1, args.end()});
  const char* environmentUrl = std::getenv("QUORVEL_AMQP_URL");
  // An unset variable is a null pointer, which must not reach a std::string; it is passed on as
  // empty text.
  auto invocation = ParseCommandLine(args, environmentUrl == nullptr ? "" : environmentUrl);
  if (!invocation) {
    complain(invocation.error().Text());
    std::fputs("Try \"quorvelctl --help\".\n", stderr);
    return kUsage;
  }
  // Help comes first because it may be asked for without a command, and the lines below
  // dereference the command.
  if (invocation->help) {
    const std::string help = invocation->command ? CommandHelp(*invocation->command) : ToolHelp();
    return writeOut(help) ? kSuccess : kUsage;
  }
  if (invocation->command->name == "render") return render(invocation->args);
  // Reached only when "allow" was not the first argument, as that case has returned above.
  if (invocation->command->name == "allow") return RunAllow(invocation->args);
  if (invocation->command->name == "doctor") return runDoctor(*invocation);
  // Must stay last: exchange treats a command it does not recognise as a queue and body to send.
  return exchange(*invocation);
}
