#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger.hpp"

namespace quorvel::test {

LogCapture::LogCapture() {
  path_ = (std::filesystem::temp_directory_path() / "quorvel-log-XXXXXX").string();
  fd_ = ::mkstemp(path_.data());
  logger::UseFd(fd_);
}

LogCapture::~LogCapture() {
  logger::UseFd(STDERR_FILENO);
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::Text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvel::test
