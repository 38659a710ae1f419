#pragma once
// What the bench runs the daemon in: a development back end that approves boxes at once, an
// enrolled box in a temporary directory, and the daemon started alone or under usbemu.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "dev_backend_process.hpp"
#include "processes.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::bench {

struct Programs {
  std::string quorvel;
  std::string backend;  // vemo-core-dev
  std::string usbemu;
};

// A running daemon. `process` is the daemon itself, or usbemu with the daemon as its child.
struct Daemon {
  std::unique_ptr<Child> process;
  pid_t pid = -1;                    // the daemon's own
  std::filesystem::path controlDir;  // usbemu's, when emulated

  bool Running() { return !process->Poll(); }
  // SIGINT (usbemu forwards it); true when the daemon ended with status 0.
  bool Interrupt();
};

class Box {
 public:
  // Creates the back end and a box, and runs the daemon with short intervals until it serves
  // its box queue: the box is then enrolled and later starts serve at once.
  [[nodiscard]] static Result<std::unique_ptr<Box>> Enrol(const Programs& programs,
                                                          const std::string& amqpUrl);

  const std::string& Uid() const { return uid_; }
  std::string BoxQueue() const { return uid_ + "-quorvel"; }
  std::string PrinterQueue() const { return uid_ + "-04b8-0202"; }

  // The daemon alone with its default intervals (no USB emulation: libusb sees the host's bus,
  // empty or missing here), once it serves the box queue.
  [[nodiscard]] Result<std::unique_ptr<Daemon>> StartDaemon();
  // The daemon under usbemu with one emulated receipt printer, once it serves the printer's
  // queue.
  [[nodiscard]] Result<std::unique_ptr<Daemon>> StartWithPrinter();

 private:
  Box(const Programs& programs, const std::string& amqpUrl);
  std::filesystem::path nextLog();

  Programs programs_;
  test::DevBackendProcess backend_;
  test::TempDir dir_;
  std::filesystem::path boxDir_;
  std::string uid_;
  int starts_ = 0;
};

}  // namespace quorvel::bench
