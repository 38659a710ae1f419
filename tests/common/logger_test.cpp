/*
 * Checks the logger's record format and where its records go: a syslog socket, stdout or stderr.
 * Each test points the process-wide logger at something it can read back, such as a capture, a
 * socket it owns or a pipe put in place of a standard stream, then logs and inspects the bytes.
 * The target outlives a single call, so the fixture sets it back to stderr after each test.
 */
#include "common/logger.hpp"
#include "common/testing.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

// The prefix is 20 characters: ten for the date, a space, eight for the time, and a space.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A syslog socket owned by the test.
class SyslogSocket {
 public:
  SyslogSocket(const std::string& path, int type) : path_(path) {
    fd_ = ::socket(AF_UNIX, type, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never copied over, so the path stays terminated;
    // a longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // Closing a Unix socket leaves its file behind, so the path is removed as well.
  ~SyslogSocket() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string ReadDatagram() {
    char buffer[4096];
    // One call takes one whole datagram, so a result is exactly one packet; a failure gives an
    // empty string.
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  std::string ReadStream() {
    // The listen queue lets the logger connect and write before anyone accepts, so one thread can
    // log first and accept here afterwards. The connection is kept for later reads.
    if (conn_ < 0) conn_ = ::accept(fd_, nullptr, nullptr);
    char buffer[4096];
    ssize_t n = ::recv(conn_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  // A test's socket or pipe is gone by now, and later tests share the same logger.
  void TearDown() override { logger::UseFd(STDERR_FILENO); }
  test::TempDir dir_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(LoggerTest, RecordHasDateTimePrefixAndOneLineFeed) {
  test::LogCapture capture;
  logger::Print("unable to connect to Vemo Core");
  logger::Printf("Running quorvel version %s %s\n", "v.2.0.0\n", "linux arm(32)");
  logger::Println("perpheral channel error:", "boom");
  const std::string text = capture.Text();
  EXPECT_TRUE(std::regex_search(text, kPrefix));
  EXPECT_NE(text.find(" unable to connect to Vemo Core\n"), std::string::npos);
  // Only the end of the record is adjusted: the line feed inside the version text stays, and the
  // one that already ends the format is not doubled.
  EXPECT_NE(text.find(" Running quorvel version v.2.0.0\n linux arm(32)\n"), std::string::npos);
  EXPECT_EQ(text.find("linux arm(32)\n\n"), std::string::npos) << "no second line feed";
  EXPECT_NE(text.find(" perpheral channel error: boom\n"), std::string::npos);
}

TEST_F(LoggerTest, SyslogDatagramCarriesHeaderAndRecord) {
  const std::string path = (dir_ / "log").string();
  SyslogSocket syslog(path, SOCK_DGRAM);
  // The first path does not exist, so the logger has to go on to the second.
  logger::Setup({.verbose = false, .syslogPaths = {(dir_ / "missing").string(), path}});
  logger::Print("hello");
  const std::string packet = syslog.ReadDatagram();
  // The syslog header has its own timestamp, with the day padded by a space as in " 7", and the
  // record's usual prefix follows it, so the time appears twice.
  std::regex header(R"(^<5>[A-Z][a-z]{2} [ 1-3]\d \d{2}:\d{2}:\d{2} quorvel\[(\d+)\]: )"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(packet, match, header)) << packet;
  EXPECT_EQ(std::stoi(match[1]), ::getpid());
}

TEST_F(LoggerTest, SyslogStreamSocketIsUsedWhenNoDatagramSocketAnswers) {
  const std::string path = (dir_ / "log").string();
  SyslogSocket syslog(path, SOCK_STREAM);
  logger::Setup({.verbose = false, .syslogPaths = {path}});
  logger::Print("over a stream");
  EXPECT_NE(syslog.ReadStream().find("quorvel["), std::string::npos);
}

TEST_F(LoggerTest, VerboseWritesToStdoutOnlyWhenSyslogIsReachable) {
  const std::string path = (dir_ / "log").string();
  SyslogSocket syslog(path, SOCK_DGRAM);
  int saved = ::dup(STDOUT_FILENO);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  // Stdout is already the pipe at this point, so whatever Setup picks up as stdout leads to the
  // test.
  logger::Setup({.verbose = true, .syslogPaths = {path}});
  logger::Print("to stdout");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipeFds[1]);
  char buffer[256];
  // The test's own copies of the write end are closed first, so that the read can end with 0
  // instead of blocking if nothing was logged.
  ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
  ::close(pipeFds[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("to stdout\n"), std::string::npos);
}

TEST_F(LoggerTest, FallsBackToStderrWhenNoSyslogSocketAnswers) {
  // Without a syslog socket the verbose setting makes no difference: both values must end at
  // stderr.
  for (bool verbose : {false, true}) {
    int saved = ::dup(STDERR_FILENO);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::dup2(pipeFds[1], STDERR_FILENO);
    logger::Setup({.verbose = verbose, .syslogPaths = {(dir_ / "none").string()}});
    logger::Print("to stderr");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipeFds[1]);
    char buffer[256];
    ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
    ::close(pipeFds[0]);
    ASSERT_GT(n, 0) << "verbose=" << verbose;
    EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("to stderr\n"), std::string::npos);
  }
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveRecords) {
  test::LogCapture capture;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes one letter 300 times, so a record mixed from two threads shows as two
      // letters in one line.
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
        logger::Print(body);
    });
  }
  for (auto& t : threads)
    t.join();
  const std::string text = capture.Text();
  size_t lines = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_search(line, kPrefix)) << line;
    // Skips the 20-character prefix that was matched just above.
    std::string body = line.substr(20);
    ASSERT_EQ(body.size(), 300u);
    EXPECT_EQ(std::set<char>(body.begin(), body.end()).size(), 1u) << "interleaved record";
    ++lines;
    start = end + 1;
  }
  // 8 threads with 200 records each make 1600 lines, so a lost or split record changes the count.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

TEST_F(LoggerTest, PrintfNeverThrowsAndLogsARuntimeFormatThatDoesNotFitAsItIs) {
  test::LogCapture capture;
  struct Case {
    const char* format;
    std::string expected;
  };
  // All formats get the values "queue" and 12. The first fits; then comes one placeholder too
  // many, a text for %d, and a lone '%' at the end. Those three are logged as the raw format after
  // "[unformattable]", with none of the values filled in.
  const Case cases[] = {
      {"%s took %d ms", "queue took 12 ms"},
      {"%s took %d ms and %d tries", "[unformattable] %s took %d ms and %d tries"},
      {"%d took %d ms", "[unformattable] %d took %d ms"},
      {"%s took %d ms %", "[unformattable] %s took %d ms %"},
  };
  // On a thread of its own with no handler, as the daemon's threads are: an exception escaping
  // there would end the process.
  std::thread([&] {
    for (const auto& c : cases)
      logger::Printf(logger::Runtime(c.format), std::string("queue"), 12);
  }).join();
  const std::string text = capture.Text();
  for (const auto& c : cases)
    EXPECT_NE(text.find(" " + c.expected + "\n"), std::string::npos) << c.format << "\n" << text;
}

}  // namespace
}  // namespace quorvel
