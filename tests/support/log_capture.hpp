#pragma once
#include <string>
#include <vector>

namespace quorvel::test {

// Points the process logger at a temporary file for the life of the object and gives back
// what was logged. Captures nest: an inner one hands what it took to the one around it when it
// goes, so the outer still sees everything; the outermost restores standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;  // everything logged so far, prefixes included
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }

 private:
  int fd_ = -1;
  std::string path_;
  LogCapture* outer_ = nullptr;
};

// The messages of the records in `text` (what a capture gave), one a line, without the date
// and time in front ("2026/12/16 18:51:40 ").
std::vector<std::string> LoggedMessages(const std::string& text);

}  // namespace quorvel::test
