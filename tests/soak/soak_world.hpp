#pragma once
// The soak's processes: usbemu on its own (so the printer and what it recorded outlive the
// daemon) and the daemon under the emulator's preload, restarted after it ends as systemd does
// on a box (Restart=always).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/child.hpp"

namespace quorvel::test::soak {

class Emulator {
 public:
  // usbemu with its control socket in `controlDir` and one receipt printer.
  Emulator(const std::string& usbemu, const std::filesystem::path& controlDir,
           const std::filesystem::path& log);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  bool Ready() const { return !umockdevDir_.empty(); }
  const std::string& UmockdevDir() const { return umockdevDir_; }
  // One control line; the reply after "ok".
  [[nodiscard]] Result<std::string> Control(const std::string& line) const;
  // The OUT transfers device `id` took, byte for byte.
  [[nodiscard]] Result<std::vector<std::string>> Writes(const std::string& id) const;

 private:
  std::filesystem::path controlDir_;
  Child child_;
  std::string umockdevDir_;
};

class SupervisedDaemon {
 public:
  struct Exit {
    int status = 0;  // exit status, or 128 + signal
    std::chrono::steady_clock::time_point at;
  };

  SupervisedDaemon(std::string binary, std::filesystem::path workDir, std::filesystem::path log,
                   std::string umockdevDir, std::chrono::milliseconds restartDelay);
  ~SupervisedDaemon();  // kills what still runs
  SupervisedDaemon(const SupervisedDaemon&) = delete;
  SupervisedDaemon& operator=(const SupervisedDaemon&) = delete;

  pid_t Pid() const;  // -1 while waiting to restart
  // Sends `signal` to the running daemon (SIGKILL: a power cut); false when none runs. The
  // supervisor starts it again as after any other end.
  bool Signal(int signal);
  std::vector<Exit> Exits() const;
  // Ends supervision and interrupts the daemon; its exit status (-1 if it had to be killed).
  int Interrupt();
  std::string Log() const;

 private:
  void supervise();
  Command command() const;

  const std::string binary_;
  const std::filesystem::path workDir_, log_;
  const std::string umockdevDir_;
  const std::chrono::milliseconds restartDelay_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::shared_ptr<Child> child_;  // the running daemon; null while waiting to restart
  std::vector<Exit> exits_;
  std::thread thread_;
};

}  // namespace quorvel::test::soak
