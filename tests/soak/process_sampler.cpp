#include "process_sampler.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::test::soak {

ProcessFigures LookAt(pid_t pid) {
  ProcessFigures figures;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::stol(line.substr(6));
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++figures.fds;
  }
  return figures;
}

ProcessSampler::ProcessSampler(std::function<pid_t()> pid, std::chrono::milliseconds interval)
    : pid_(std::move(pid)) {
  thread_ = std::thread([this, interval] {
    while (!stop_) {
      const pid_t now = pid_();
      const ProcessFigures figures = now > 0 ? LookAt(now) : ProcessFigures{};
      if (figures.threads > 0) {  // none between two runs of the daemon
        std::lock_guard lock(mutex_);
        latest_ = figures;
        max_.threads = std::max(max_.threads, figures.threads);
        max_.fds = std::max(max_.fds, figures.fds);
        max_.rssKiB = std::max(max_.rssKiB, figures.rssKiB);
      }
      std::this_thread::sleep_for(interval);
    }
  });
}

void ProcessSampler::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcessFigures ProcessSampler::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

ProcessFigures ProcessSampler::Max() const {
  std::lock_guard lock(mutex_);
  return max_;
}

}  // namespace quorvel::test::soak
