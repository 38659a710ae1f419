/*
 * Finds a child process and measures it by reading the text files under /proc. SampleProcess
 * gathers memory, CPU time and per-thread counters into one ProcSample, whose methods add up the
 * threads, and ResidentByFile splits resident memory by mapping. The files are read one after
 * another while the process runs, so the figures of a sample lie close together but are not from a
 * single instant.
 */
#include "processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "support/read_file.hpp"

namespace quorvel::bench {
namespace {

// The number after "Key:" in a /proc status file, or 0.
std::uint64_t statusField(const std::string& status, const std::string& key) {
  // The newline in front keeps "voluntary_ctxt_switches" from matching inside
  // "nonvoluntary_ctxt_switches". Callers put a newline before the text so that its first line can
  // match too.
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  // The 2 covers the newline and the colon. strtoull skips the blanks and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120.
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // With the error code, a directory that cannot be opened, such as that of an ended process,
  // gives an empty list instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

pid_t FindChild(pid_t parent, const std::filesystem::path& exe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // /proc/PID/exe names the real file, so links in the wanted path are resolved before comparing.
  const auto wanted = std::filesystem::weakly_canonical(exe);
  // Looks at least once, even with a timeout of 0. Polling is needed because a child still shows
  // its parent's program between fork and exec.
  do {
    for (const auto& name : entries("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = test::ReadFile("/proc/" + name + "/stat");
      // The command name may itself hold spaces and brackets, so fields are counted from the last
      // ")". In "71 (a) b) S 70" the state is S and the parent 70.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      std::error_code error;
      if (std::filesystem::read_symlink("/proc/" + name + "/exe", error) == wanted) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::uint64_t ProcSample::VoluntarySwitches() const {
  std::uint64_t sum = 0;
  for (const auto& [tid, task] : tasks)
    sum += task.voluntarySwitches;
  return sum;
}

std::uint64_t ProcSample::RunNs() const {
  std::uint64_t sum = 0;
  for (const auto& [tid, task] : tasks)
    sum += task.runNs;
  return sum;
}

std::optional<ProcSample> SampleProcess(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  ProcSample sample;
  sample.at = std::chrono::steady_clock::now();
  const std::string status = "\n" + test::ReadFile(dir / "status");
  // Just the added newline means that nothing was read, so there is no process to sample.
  if (status.size() < 2) return std::nullopt;
  sample.rssKiB = statusField(status, "VmRSS");
  sample.rssAnonKiB = statusField(status, "RssAnon");
  sample.rssFileKiB = statusField(status, "RssFile");
  sample.hwmKiB = statusField(status, "VmHWM");
  sample.threads = static_cast<int>(statusField(status, "Threads"));
  sample.fds = static_cast<int>(entries(dir / "fd").size());
  sample.pssKiB = statusField("\n" + test::ReadFile(dir / "smaps_rollup"), "Pss");

  const std::string stat = test::ReadFile(dir / "stat");
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;)
      f.push_back(word);
    // Fields from the state on: utime and stime are the 12th and 13th of them.
    if (f.size() > 12) {
      // The times are in clock ticks: at 100 a second, 250 and 50 make 3.0 s.
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      sample.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    }
  }

  for (const auto& name : entries(dir / "task")) {
    const auto taskDir = dir / "task" / name;
    const std::string taskStatus = "\n" + test::ReadFile(taskDir / "status");
    if (taskStatus.size() < 2) continue;  // ended meanwhile
    ThreadSample task;
    const auto nameAt = taskStatus.find("\nName:");
    if (nameAt != std::string::npos) {
      const auto begin = taskStatus.find_first_not_of(" \t", nameAt + 6);
      task.name = taskStatus.substr(begin, taskStatus.find('\n', begin) - begin);
    }
    task.voluntarySwitches = statusField(taskStatus, "voluntary_ctxt_switches");
    task.involuntarySwitches = statusField(taskStatus, "nonvoluntary_ctxt_switches");
    std::istringstream schedstat(test::ReadFile(taskDir / "schedstat"));
    // The first number is the time on a CPU; if the file gave nothing, runNs keeps its 0.
    schedstat >> task.runNs;
    sample.tasks.emplace(static_cast<pid_t>(std::stol(name)), task);
  }
  return sample;
}

std::vector<std::pair<std::string, std::uint64_t>> ResidentByFile(pid_t pid) {
  // A file is usually mapped in several pieces, which add up under its path.
  std::map<std::string, std::uint64_t> byFile;
  std::istringstream smaps(test::ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    const auto space = line.find(' ');
    const auto dash = line.find('-');
    // A mapping's first line starts with hex digits up to a dash, ahead of any space. Lines such
    // as "Rss:" fail this test and belong to the mapping last seen.
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      // "start-end perms offset dev inode   path"
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      // Names in brackets, such as [heap] and [stack], are counted with the unnamed mappings.
      current = path.empty() || path[0] == '[' ? "[anon]" : path;
    } else if (line.rfind("Rss:", 0) == 0) {
      byFile[current] += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> sorted(byFile.begin(), byFile.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

}  // namespace quorvel::bench
