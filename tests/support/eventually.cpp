#include "support/eventually.hpp"

#include <thread>

namespace quorvel::test {

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(every);
  }
  return check();
}

}  // namespace quorvel::test
