#include "command_line.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel::ctl {
namespace {

constexpr std::size_t kAny = SIZE_MAX;

const char* kToolHelp = R"(usage: quorvelctl [OPTIONS] COMMAND [ARGS...]

Sends a request to a quorvel box through its broker and prints the reply exactly as it came
(standard output, nothing added). A box serves the queue BOXUID-quorvel, and one queue per
attached peripheral, BOXUID-VID-PID (e.g. qv-5d2e-04b8-0202 for an EPSON receipt printer).
The reply's headers go to standard error, one "NAME: VALUE" line each: a peripheral's reply
says "quorvel-outcome: done", "not-done" (nothing reached the device: safe to send again) or
"unknown" (look at the printout before sending again), and a print's "quorvel-bytes: N", the
bytes the printer took.

Options (before or after the command; "--" ends them):
  --url URL          broker URL, amqp://USER:PASS@HOST:PORT/VHOST or amqps://...
                     (default: $QUORVEL_AMQP_URL)
  --cacert FILE      amqps: also trust the CA certificate in FILE
  --timeout SECONDS  how long to wait for the reply (default 10; fractions allowed). The
                     request expires at the broker after this long, so nothing acts on it later.
  -h, --help         this help; "quorvelctl COMMAND --help" for a command's own

Commands:
{}
Exit status:
  0  the command's success reply ("OK", "open"/"closed", any reply for version and send)
  1  another reply (printed all the same; an empty reply means the box met an error)
  2  bad command line
  3  no reply in time, or no such queue at the broker
  4  the broker could not be used (URL, connect, TLS, login)
)";

Result<std::chrono::milliseconds> parseTimeout(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    return Fail(fmt::format("--timeout wants seconds greater than 0, not \"{}\"", text),
                ErrorCode::InvalidArgument);
  }
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

}  // namespace

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands{
      {"version", "BOX_UID", "asks the box for its version (queue BOX_UID-quorvel)",
       "Sends \"version\" to the queue BOX_UID-quorvel. The box answers its version, e.g.\n"
       "\"v.2.0.0\" and a line break. Exit 0 on any reply.\n",
       1, 1, true},
      {"print", "QUEUE FILE|-", "prints the bytes of FILE (- for standard input)",
       "Sends the bytes of FILE, or of standard input for -, unchanged to a printer's queue.\n"
       "The printer takes them as they are: ESC/POS commands included, no line break added.\n"
       "Exit 0 when the printer answers \"OK\"; \"NOT OK\" or an empty reply give 1.\n",
       2, 2, true},
      {"open", "QUEUE", "opens a cash drawer",
       "Sends \"open\" to a cash drawer's queue. Exit 0 when it answers \"OK\".\n", 1, 1, true},
      {"status", "QUEUE", "asks a cash drawer whether it is open",
       "Sends \"status\" to a cash drawer's queue. Exit 0 when it answers \"open\" or\n"
       "\"closed\"; an empty reply (state unknown, drawer gone) gives 1.\n",
       1, 1, true},
      {"drawer-open", "QUEUE", "opens the drawer on a receipt printer's kick connector",
       "Sends a request of AMQP type \"drawer-open\" to a receipt printer's queue: the box\n"
       "pulses the drawer and reads its switch. Exit 0 when it answers \"OK\" (the drawer\n"
       "opened, or the printer cannot tell); \"NOT OK\" (it stayed shut) or an empty reply\n"
       "(no drawer set for the printer) give 1.\n",
       1, 1, true},
      {"drawer-status", "QUEUE", "asks whether the drawer on a receipt printer is open",
       "Sends a request of AMQP type \"drawer-status\" to a receipt printer's queue. Exit 0\n"
       "when it answers \"open\" or \"closed\"; an empty reply (the switch cannot be read,\n"
       "no drawer set for the printer) gives 1.\n",
       1, 1, true},
      {"send", "QUEUE TEXT", "sends TEXT as it stands",
       "Sends TEXT byte for byte to QUEUE. Exit 0 on any reply, the empty one included.\n"
       "Put \"--\" before a TEXT that begins with a dash.\n",
       2, 2, true},
      {"render", "[HEX...]", "shows ESC/POS bytes readably (no broker)",
       "Shows bytes meant for a receipt printer as text with the ESC/POS commands in brackets:\n"
       "  quorvelctl render 1b40 1b6405 1d2110 416b746976 1b6401\n"
       "  [INIT] [FEED 5]\n"
       "  [SIZE 2x1] Aktiv [FEED 1]\n"
       "Each HEX is one write (two digits a byte; - is an empty one); they are joined as the\n"
       "printer would take them. Without HEX arguments the bytes come from standard input.\n",
       0, kAny, false},
      {"allow", "[--remove] VID:PID", "lets the agent drive a USB device (as root, no broker)",
       "Adds VID:PID to the agent's allow-list and a udev rule that gives the agent's group its\n"
       "device node; --remove undoes both. Its options: \"quorvelctl allow --help\".\n",
       1, 1, false},
      {"doctor", "[--json] [--dir DIR] [--runtime-dir DIR | --remote BOX_UID]",
       "checks a box and says what to do (here, or through the broker)",
       "Reads the daemon's status snapshot (status.json) and checks what it can itself: the\n"
       "\".env\" file, the allow-list, each allow-listed device on the USB bus and whether the\n"
       "daemon may open its device node, and the unit's state when systemd runs it. Prints one\n"
       "line per check with its verdict (ok, warning, problem) and, for each problem, what to do.\n"
       "  --json              the same as JSON, for machines\n"
       "  --dir DIR           the daemon's working directory (default /var/lib/quorvel when\n"
       "                      it exists, else the current directory)\n"
       "  --runtime-dir DIR   where the daemon keeps status.json (default /run/quorvel when it\n"
       "                      exists, else the working directory)\n"
       "  --remote BOX_UID    ask the box BOX_UID through the broker instead (\"status\" on\n"
       "                      its queue BOX_UID-quorvel, waiting --timeout for the answer):\n"
       "                      what the daemon tells of itself, judged the same way; its files\n"
       "                      and device nodes are not looked at\n"
       "Run it as root or as a member of the group quorvel. Exit 0 when all is well, 1 with a\n"
       "warning, 2 with a problem; with --remote, 3 when no answer came in time and 4 when the\n"
       "broker could not be used.\n",
       0, 0, false},
  };
  return commands;
}

const CommandSpec* FindCommand(const std::string& name) {
  for (const auto& command : Commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string ToolHelp() {
  std::string list;
  for (const auto& command : Commands()) {
    list += fmt::format("  {:<24} {}\n", command.name + " " + command.synopsis, command.summary);
  }
  list += fmt::format("  {:<24} {}\n", "help [COMMAND]", "this help, or a command's");
  return fmt::format(fmt::runtime(kToolHelp), list);
}

std::string CommandHelp(const CommandSpec& command) {
  return fmt::format("usage: quorvelctl [OPTIONS] {} {}\n\n{}", command.name, command.synopsis,
                     command.help);
}

Result<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                    const std::string& environmentUrl) {
  Invocation invocation;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      invocation.help = true;
      continue;
    }
    if (arg == "--json") {
      invocation.json = true;
      continue;
    }
    // --name VALUE or --name=VALUE
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string value;
    if (name != "--url" && name != "--cacert" && name != "--timeout" && name != "--dir" &&
        name != "--runtime-dir" && name != "--remote") {
      return Fail(fmt::format("unknown option {}", name), ErrorCode::InvalidArgument);
    }
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(fmt::format("{} needs a value", name), ErrorCode::InvalidArgument);
    }
    if (name == "--dir") {
      invocation.dir = value;
    } else if (name == "--runtime-dir") {
      invocation.runtimeDir = value;
    } else if (name == "--remote") {
      if (value.empty()) {
        return Fail("--remote wants the box's uid", ErrorCode::InvalidArgument);
      }
      invocation.remote = value;
    } else if (name == "--url") {
      invocation.url = value;
    } else if (name == "--cacert") {
      invocation.caCertFile = value;
    } else {
      QUORVEL_TRY_ASSIGN(auto timeout, parseTimeout(value));
      invocation.timeout = timeout;
    }
  }

  if (!positional.empty() && positional[0] == "help") {
    invocation.help = true;
    positional.erase(positional.begin());
  }
  if (positional.empty()) {
    if (invocation.help) return invocation;
    return Fail("no command given", ErrorCode::InvalidArgument);
  }
  invocation.command = FindCommand(positional[0]);
  if (invocation.command == nullptr) {
    return Fail(fmt::format("unknown command \"{}\"", positional[0]), ErrorCode::InvalidArgument);
  }
  if (invocation.help) return invocation;
  invocation.args.assign(positional.begin() + 1, positional.end());
  const CommandSpec& command = *invocation.command;
  if (invocation.args.size() < command.minArgs || invocation.args.size() > command.maxArgs) {
    return Fail(fmt::format("usage: quorvelctl [OPTIONS] {} {}", command.name, command.synopsis),
                ErrorCode::InvalidArgument);
  }
  if (command.name != "doctor" && (invocation.json || !invocation.dir.empty() ||
                                   !invocation.runtimeDir.empty() || !invocation.remote.empty())) {
    return Fail(fmt::format("--json, --dir, --runtime-dir and --remote are options of doctor, "
                            "not of {}",
                            command.name),
                ErrorCode::InvalidArgument);
  }
  if (!invocation.remote.empty() && (!invocation.dir.empty() || !invocation.runtimeDir.empty())) {
    return Fail("--remote asks a box through the broker; --dir and --runtime-dir look here",
                ErrorCode::InvalidArgument);
  }
  if (command.usesBroker || !invocation.remote.empty()) {
    if (invocation.url.empty()) invocation.url = environmentUrl;
    if (invocation.url.empty()) {
      return Fail("no broker URL: give --url URL or set QUORVEL_AMQP_URL",
                  ErrorCode::InvalidArgument);
    }
  }
  return invocation;
}

}  // namespace quorvel::ctl
