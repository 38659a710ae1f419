#pragma once
#include <chrono>
#include <functional>

namespace quorvel::test {

using namespace std::chrono_literals;

// Polls `check` every `every` until it holds or `timeout` passes; one last look at the end, so
// a slow machine that stalls the poller still sees a condition that came true meanwhile.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 20s,
                std::chrono::milliseconds every = 20ms);

}  // namespace quorvel::test
