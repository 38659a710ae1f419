/*
 * Reads a process's threads, descriptors, resident memory and command servers from /proc and turns
 * regular looks into one record per run of the daemon. The sampling thread asks the callback for a
 * pid, passes it to LookAt and hands figures with at least one thread to note, which updates the
 * shared records under mutex_. The getters copy those records under the same lock, so a test can
 * read them while sampling goes on.
 */
#include "process_sampler.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::test::soak {
namespace {

void keepLargest(ProcessFigures& most, const ProcessFigures& figures) {
  most.threads = std::max(most.threads, figures.threads);
  most.fds = std::max(most.fds, figures.fds);
  most.rssKiB = std::max(most.rssKiB, figures.rssKiB);
  most.servers = std::max(most.servers, figures.servers);
}

}  // namespace

ProcessFigures LookAt(pid_t pid) {
  ProcessFigures figures;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // A process that ended but is not reaped yet holds nothing any more.
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return {};
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::stol(line.substr(6));
  }
  // The process may end between two reads. With an error_code the directory walks stop instead of
  // throwing, and what was counted so far is returned.
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++figures.fds;
  }
  for (auto it = std::filesystem::directory_iterator(dir + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    if (name.rfind("serve-", 0) == 0) ++figures.servers;
  }
  return figures;
}

ProcessSampler::ProcessSampler(std::function<pid_t()> pid, std::chrono::milliseconds interval,
                               std::chrono::milliseconds settle, int servers)
    : pid_(std::move(pid)), settle_(settle), servers_(servers) {
  thread_ = std::thread([this, interval] {
    while (!stop_) {
      const pid_t now = pid_();
      const ProcessFigures figures = now > 0 ? LookAt(now) : ProcessFigures{};
      if (figures.threads > 0) note(now, figures);  // none between two runs of the daemon
      std::this_thread::sleep_for(interval);
    }
  });
}

void ProcessSampler::note(pid_t pid, const ProcessFigures& figures) {
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  latest_ = figures;
  keepLargest(max_, figures);
  // A changed pid opens a new life, so the back of lives_ is the process being followed and older
  // entries stay as they were.
  if (lives_.empty() || lives_.back().pid != pid) lives_.push_back({pid, at, {}, {}, {}});
  ProcessLife& life = lives_.back();
  life.last = figures;
  // With a settling time of 3 s and 2 servers, a process that runs both after 1 s gets its start
  // at the first look from 3 s on; one that runs them after 4 s gets it then.
  if (!life.start && at - life.firstSeen >= settle_ && figures.servers >= servers_) {
    life.start = figures;
  }
  if (life.start) keepLargest(life.most, figures);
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

std::vector<ProcessLife> ProcessSampler::Lives() const {
  std::lock_guard lock(mutex_);
  return lives_;
}

}  // namespace quorvel::test::soak
