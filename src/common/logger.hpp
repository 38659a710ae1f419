#pragma once
// The one process-wide logger. Every call makes one record, "YYYY/MM/DD hh:mm:ss message\n",
// handed to the destination in one write; records from concurrent threads never interleave.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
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

// Writes one record; a line feed is added unless the message already ends with one.
void Write(std::string_view message);

// A printf-style format checked against its arguments: a literal is checked by the compiler
// (the number of conversions, an integer conversion for an integer), a text known only at run
// time is wrapped in Runtime() and checked by formatting it.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat Runtime(std::string_view text) {
  return {text};
}

namespace detail {

// Not constexpr: reaching it while checking a literal format stops the compile there.
void FormatDoesNotFitItsArguments();

template <typename T>
constexpr bool kIntegerLike = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename... Args>
consteval void CheckFormat(std::string_view format) {
  constexpr bool integer[] = {kIntegerLike<Args>..., false};
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) FormatDoesNotFitItsArguments();
    if (format[i] == '%') continue;
    while (i < format.size() &&
           std::string_view("-+ #0123456789.hlLjzt").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (i == format.size()) FormatDoesNotFitItsArguments();
    const char conversion = format[i];
    if (next == sizeof...(Args)) FormatDoesNotFitItsArguments();  // more conversions than values
    if (std::string_view("diuxXoc").find(conversion) != std::string_view::npos) {
      if (!integer[next]) FormatDoesNotFitItsArguments();
    } else if (std::string_view("sfgeGEp").find(conversion) == std::string_view::npos) {
      FormatDoesNotFitItsArguments();
    }
    ++next;
  }
  if (next != sizeof...(Args)) FormatDoesNotFitItsArguments();  // values left over
}

}  // namespace detail

template <typename... Args>
class Format {
 public:
  template <std::size_t N>
  consteval Format(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    detail::CheckFormat<Args...>(text_);
  }
  Format(RuntimeFormat runtime) : text_(runtime.text) {}  // NOLINT: implicit on purpose
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// Writes the format itself after "[unformattable] " when it does not fit its values; never
// throws (a record that cannot be made at all is dropped).
void WriteUnformattable(std::string_view format) noexcept;

// printf-style format, e.g. Printf("%s: %s", "Failed to open a channel", error.Text()). Never
// throws, on any thread: a run-time format that does not fit its values is logged as
// WriteUnformattable says.
template <typename... Args>
void Printf(Format<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  try {
    Write(fmt::sprintf(format.Text(), args...));
  } catch (...) {
    WriteUnformattable(format.Text());
  }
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
