#include "agent/process.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/printf.h>

#include "agent/service.hpp"
#include "common/logger.hpp"
#include "common/thread.hpp"

namespace quorvel::agent {
namespace {

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__powerpc64__)
    "ppc64";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loong64";
#elif defined(__mips__) && defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "mips64le";
#elif defined(__mips__) && defined(__mips64)
    "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "mipsle";
#elif defined(__mips__)
    "mips";
#else
#error "unknown processor architecture: add its name"
#endif

std::mutex drainMutex;
std::function<void()> exitDrain;  // under drainMutex
std::chrono::milliseconds exitDrainBound{0};

}  // namespace

void setExitDrain(std::function<void()> drain, std::chrono::milliseconds bound) {
  std::lock_guard lock(drainMutex);
  exitDrain = std::move(drain);
  exitDrainBound = bound;
}

void exitProcess(int status) {
  // Never released: a second caller (an interrupt while the health check fails) waits here
  // for the first to end the process.
  static std::mutex exiting;
  exiting.lock();
  service::stopping(status);
  std::function<void()> drain;
  std::chrono::milliseconds bound{0};
  {
    std::lock_guard lock(drainMutex);
    drain = exitDrain;
    bound = exitDrainBound;
  }
  if (drain) {
    // On a thread of its own, so that a wedged peer cannot hold the exit beyond the bound. The
    // process ends below with the thread still held: it is never joined.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const Thread drainer("exit-drain", [drain = std::move(drain), done](std::stop_token) {
      drain();
      done->set_value();
    });
    if (finished.wait_for(bound) != std::future_status::ready) {
      logger::Printf("Stopped waiting for running commands after %d s",
                     static_cast<int>(std::chrono::ceil<std::chrono::seconds>(bound).count()));
    }
  }
  std::_Exit(status);
}

std::string platformText() {
  return fmt::sprintf("%s %s(%d)", "linux", kArch, static_cast<int>(sizeof(std::uintptr_t) * 8));
}

}  // namespace quorvel::agent
