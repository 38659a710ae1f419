#include "agent/process.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/printf.h>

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

}  // namespace

void exitProcess(int status) {
  std::_Exit(status);
}

std::string platformText() {
  return fmt::sprintf("%s %s(%d)", "linux", kArch, static_cast<int>(sizeof(std::uintptr_t) * 8));
}

}  // namespace quorvel::agent
