#pragma once
// The command line of quorvelctl: global options, one command and its arguments, help texts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvel::ctl {

// Exit statuses, the same for every command that talks to the broker.
enum Exit : int {
  kSuccess = 0,      // the reply that means success (see each command's help)
  kOtherReply = 1,   // a reply came, but not that one (it is still printed)
  kUsage = 2,        // bad command line
  kNoReply = 3,      // no reply in time, or no such queue at the broker
  kBrokerError = 4,  // the broker could not be reached or used (URL, connect, TLS, login)
};

struct CommandSpec {
  std::string name;
  std::string synopsis;  // the arguments, e.g. "QUEUE FILE|-"
  std::string summary;   // one line for the tool's help
  std::string help;      // the command's own help, after its usage line
  std::size_t minArgs;
  std::size_t maxArgs;  // SIZE_MAX: any number
  bool usesBroker;
};

const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(const std::string& name);

struct Invocation {
  std::string url;  // --url, else $QUORVEL_AMQP_URL
  std::string caCertFile;
  std::chrono::milliseconds timeout{10000};
  const CommandSpec* command = nullptr;  // none: the tool's help was asked for
  std::vector<std::string> args;
  bool help = false;  // print help (the command's when `command` is set) and exit 0
  // doctor
  bool json = false;       // --json
  std::string dir;         // --dir
  std::string runtimeDir;  // --runtime-dir
  std::string remote;      // --remote BOX_UID: ask that box through the broker
};

// Parses argv (without argv[0]); `environmentUrl` is $QUORVEL_AMQP_URL or empty. Errors are
// usage errors, worded for the operator.
[[nodiscard]] Result<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                                  const std::string& environmentUrl);

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& command);

}  // namespace quorvel::ctl
