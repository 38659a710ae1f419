#pragma once
// The one process-wide logger. Every call makes one record, "YYYY/MM/DD hh:mm:ss message\n",
// handed to the destination in one write; records from concurrent threads never interleave.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

namespace quorvel::logger {

// The local system-log sockets, tried in this order (datagram first, then stream).
std::vector<std::string> DefaultSyslogPaths();

struct Options {
  bool verbose = false;  // standard output instead of the system log
  std::vector<std::string> syslogPaths = DefaultSyslogPaths();
  std::string tag = "quorvel";
};

// Connects to the system log when one of the sockets answers; otherwise records keep going to
// standard error, whatever `verbose` says.
void Setup(const Options& options);

// Sends records to `fd` (not owned) instead; used by tests and tools.
void UseFd(int fd);

// Writes one record; a line feed is added unless the message already ends with one.
void Write(std::string_view message);

// printf-style format, e.g. Printf("%s: %s", "Failed to open a channel", error.Text()).
template <typename... Args>
void Printf(const char* format, const Args&... args) {
  Write(fmt::sprintf(format, args...));
}

// A single value: a literal or an error's text.
inline void Print(std::string_view value) {
  Write(value);
}

// Values separated by one space.
template <typename... Args>
void Println(const Args&... values) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::to_string(values)), ...);
  Write(line);
}

}  // namespace quorvel::logger
