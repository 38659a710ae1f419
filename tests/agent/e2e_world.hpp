#pragma once
// The whole daemon as a separate process, with everything around it: the development back end,
// the private broker of the test run and emulated USB devices (the daemon runs as the child of
// the usbemu program).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "dev_backend_process.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {

using namespace std::chrono_literals;

// The back end of one test, with a few calls of its development endpoints.
class Backend {
 public:
  explicit Backend(std::vector<std::string> flags = {});
  const std::string& Url() const { return process_.Url(); }
  nlohmann::json State() const;                                            // GET /dev/state
  void Post(const std::string& path, const std::string& body = "") const;  // POST /dev/...
  // The one box, or null before it exists.
  nlohmann::json Box() const;
  // The box's peripheral with that uid, or null.
  nlohmann::json Peripheral(const std::string& peripheralUid) const;
  // Sends `signal` to the back end's process: SIGSTOP and SIGCONT make and end an outage in
  // which every request waits for the client's own bound.
  bool Signal(int signal) const { return process_.Signal(signal); }

 private:
  DevBackendProcess process_;
};

class Daemon {
 public:
  // The daemon runs in `dir`/box with the back end's URL in its ".env" and short intervals in
  // its process environment (the daemon never takes them from its files).
  Daemon(const TempDir& dir, const Backend& backend);
  ~Daemon();  // kills what is still running
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts usbemu with `plug` devices (kinds, see the emulator's README) and the daemon under it.
  void Start(const std::vector<std::string>& plug = {});
  // Sets a variable in the process environment of the daemon started next.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Sends SIGINT (forwarded to the daemon).
  void Interrupt();
  // SIGKILL to the daemon and the emulator at once (a power cut); waits for them.
  void Kill();
  // The exit status of the daemon, or nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  std::string Log() const;
  // Waits until the log holds `needle` `count` times.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 20s,
                  size_t count = 1) const;
  size_t CountInLog(const std::string& needle) const;

  // One emulator control line; gives the reply after "ok" (test fails on an error reply).
  std::string Control(const std::string& line) const;
  // The same, or none when no reply came within `timeout` (the emulator busy with a device
  // exchange that a stopped daemon left half done).
  std::optional<std::string> ControlWithin(const std::string& line,
                                           std::chrono::milliseconds timeout) const;
  // The OUT transfers device `id` took, as hex strings.
  std::vector<std::string> Writes(const std::string& id) const;
  // Plugs a device; gives its id.
  std::string Plug(const std::string& kind) const;
  // The daemon's own process (the emulator's child), or -1 when it is not running.
  pid_t DaemonPid() const;
  // "UMOCKDEV_DIR=..." of the running emulator: a program started with it and the umockdev
  // preload sees the emulated bus.
  std::string EmulatorEnv() const;

 private:
  const TempDir& dir_;
  std::map<std::string, std::string> env_;  // over the test's own environment
  std::string controlDir_;
  std::string logPath_;
  std::unique_ptr<Child> child_;  // usbemu, with the daemon as its child
};

// How often `needle` stands in `text` (overlapping ones counted).
size_t Occurrences(const std::string& text, const std::string& needle);

// Bytes as lower-case hex, as the emulator's control socket gives them.
std::string Hex(const std::string& bytes);

}  // namespace quorvel::test
