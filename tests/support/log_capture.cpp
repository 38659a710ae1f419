#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger.hpp"
#include "common/testing.hpp"

namespace quorvel::test {
namespace {

LogCapture* innermost = nullptr;  // captures are made and ended on the test's thread

}  // namespace

LogCapture::LogCapture() : outer_(innermost) {
  path_ = (std::filesystem::temp_directory_path() / "quorvel-log-XXXXXX").string();
  fd_ = ::mkstemp(path_.data());
  logger::UseFd(fd_);
  innermost = this;
}

LogCapture::~LogCapture() {
  innermost = outer_;
  if (outer_ != nullptr) {
    logger::UseFd(outer_->fd_);
    const std::string text = Text();
    (void)!::write(outer_->fd_, text.data(), text.size());
  } else {
    logger::UseFd(STDERR_FILENO);
  }
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::Text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LoggedMessages(const std::string& text) {
  constexpr std::size_t kStamp = 20;  // "2026/12/16 18:51:40 "
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    messages.push_back(line.size() > kStamp ? line.substr(kStamp) : line);
    start = end + 1;
  }
  return messages;
}

}  // namespace quorvel::test
