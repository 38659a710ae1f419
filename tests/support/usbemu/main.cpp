// usbemu: runs a command against emulated USB devices and takes control commands on a unix
// socket. See README.md.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "usbemu/control.hpp"
#include "usbemu/usbemu.hpp"

// With --send the process is a brief client that passes one line to a running instance and turns
// the reply into its exit status. Otherwise it makes sure it runs under the umockdev preload,
// builds the testbed, plugs the requested devices, opens the control socket if a directory was
// given, and starts the command. A single poll loop then handles signals, new connections and
// client lines together. Devices are plugged before the ready line is printed and before the
// command starts, so both harness and command find them present.
extern char** environ;

namespace quorvel::usbemu {
namespace {

constexpr const char* kUsage =
    "usage: usbemu [--control DIR] [--plug KIND]... [-- COMMAND [ARG]...]\n"
    "       usbemu --control DIR --send 'LINE'\n";

struct Options {
  std::filesystem::path controlDir;
  std::vector<std::string> plugs;  // each a plug command's arguments
  std::string send;
  std::vector<char*> command;
};

// Each option before "--" takes a value, so a trailing option without one is rejected. For
// example, "--plug a --plug b -- lp x" gives plugs {a, b} and command {lp, x}. The command keeps
// pointers into argv rather than copies.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      o.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--control") {
      o.controlDir = argv[++i];
    } else if (arg == "--plug") {
      o.plugs.push_back(argv[++i]);
    } else if (arg == "--send") {
      o.send = argv[++i];
    } else {
      return false;
    }
  }
  return o.send.empty() || !o.controlDir.empty();
}

// The process that makes the testbed must itself run under the preload: start again under it.
void ensurePreload(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  // This check also ends the recursion: after the exec below, the variable contains the name and
  // the function returns.
  if (preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr) return;
  std::string value = "libumockdev-preload.so.0";
  if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
  ::setenv("LD_PRELOAD", value.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // The preload comes ahead of the ASan runtime in the library list, which ASan refuses at startup
  // unless its link order check is off. Options already set are kept in front.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  ::setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
#endif
  ::execv("/proc/self/exe", argv);
  std::perror("usbemu: re-executing under the umockdev preload");
  std::exit(2);
}

int listenOn(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating NUL must fit too, so a path exactly as long as sun_path is already too long.
  if (p.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "usbemu: control socket path too long: %s\n", p.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ::unlink(p.c_str());
  // The old path is unlinked first because bind fails with EADDRINUSE when a socket file is left
  // there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      ::listen(fd, 8) < 0) {
    std::fprintf(stderr, "usbemu: listening on %s: %s\n", p.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a write to a closed client into an error return instead of a SIGPIPE that
    // would end the emulator. A partial send continues from the bytes already sent.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away
    sent += static_cast<size_t>(n);
  }
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a command killed by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int serve(const Options& o) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so umockdev's worker never takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  auto bed = Testbed::Create();
  if (!bed) {
    std::fprintf(stderr, "usbemu: %s\n", bed.error().Text().c_str());
    return 2;
  }
  bool ignored = false;
  for (const std::string& plug : o.plugs) {
    std::string reply = RunControlCommand(**bed, "plug " + plug, ignored);
    if (reply.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "usbemu: plug %s: %s\n", plug.c_str(), reply.c_str());
      return 2;
    }
  }

  int listenFd = -1;
  if (!o.controlDir.empty()) {
    // The temporary stream closes at the end of this statement, so the file is written before the
    // ready line appears.
    std::ofstream(o.controlDir / kEnvFileName) << "UMOCKDEV_DIR=" << (*bed)->RootDir() << "\n";
    listenFd = listenOn(o.controlDir / kControlSocketName);
    if (listenFd < 0) return 2;
    // Harnesses wait for this line before they talk to the socket.
    std::printf("usbemu: ready %s\n", (*bed)->RootDir().c_str());
    // Stdout is fully buffered on a pipe, so without the flush a waiting harness would not see the
    // line.
    std::fflush(stdout);
  }

  pid_t child = -1;
  if (!o.command.empty()) {
    std::vector<char*> argv = o.command;
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child inherits the signal mask blocked above; with an empty one, the SIGINT and SIGTERM
    // forwarded to it can take effect.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, hence rc rather than errno.
    if (rc != 0) {
      std::fprintf(stderr, "usbemu: starting %s: %s\n", argv[0], std::strerror(rc));
      return 127;
    }
  }

  std::map<int, std::string> clients;  // fd -> bytes read so far
  int status = 0;
  bool done = false;
  while (!done) {
    std::vector<pollfd> fds{{sigfd, POLLIN, 0}};
    if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
    for (const auto& [fd, buffer] : clients)
      fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("usbemu: poll");
      return 2;
    }
    // Handlers may change clients because this walks the separate fds list. The listening socket
    // precedes the clients there, so a newly accepted fd cannot reuse a number closed in the same
    // round.
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == sigfd) {
        signalfd_siginfo info{};
        if (::read(sigfd, &info, sizeof(info)) != sizeof(info)) continue;
        if (info.ssi_signo == SIGCHLD) {
          int wstatus = 0;
          // SIGCHLD also arrives when a child stops; WNOHANG then returns 0 and the loop goes on.
          if (child > 0 && ::waitpid(child, &wstatus, WNOHANG) == child) {
            status = exitStatus(wstatus);
            done = true;
          }
        } else if (child > 0) {
          ::kill(child, static_cast<int>(info.ssi_signo));
        } else {
          // With a child, the signal is only forwarded and the loop waits for its exit, so its
          // status is still reported.
          done = true;
        }
      } else if (p.fd == listenFd) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients[fd];
      } else {
        char buffer[4096];
        ssize_t n = ::read(p.fd, buffer, sizeof(buffer));
        if (n <= 0) {
          ::close(p.fd);
          clients.erase(p.fd);
          continue;
        }
        std::string& pending = clients[p.fd];
        pending.append(buffer, static_cast<size_t>(n));
        // A read may hold several lines or part of one: "a\nb" runs "a" and keeps "b" until its
        // newline arrives.
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          bool quit = false;
          writeAll(p.fd, RunControlCommand(**bed, line, quit) + "\n");
          if (quit && child > 0) {
            ::kill(child, SIGTERM);
          } else if (quit) {
            done = true;
          }
        }
      }
    }
  }
  for (const auto& [fd, buffer] : clients)
    ::close(fd);
  if (listenFd >= 0) {
    ::close(listenFd);
    std::error_code ec;
    std::filesystem::remove(o.controlDir / kControlSocketName, ec);
    std::filesystem::remove(o.controlDir / kEnvFileName, ec);
  }
  // Ends without tearing the testbed down: umockdev's worker thread and GLib clear their locks
  // in an order ThreadSanitizer reports as a race. Its directory is all that must go.
  std::error_code ec;
  std::filesystem::remove_all((*bed)->RootDir(), ec);
  // _exit skips the usual stdio flush, so buffered output is written out here.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace
}  // namespace quorvel::usbemu

int main(int argc, char** argv) {
  using namespace quorvel::usbemu;
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!options.send.empty()) {
    auto reply = SendControl(options.controlDir, options.send);
    if (!reply) {
      std::fprintf(stderr, "usbemu: %s\n", reply.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", reply->c_str());
    return reply->rfind("ok", 0) == 0 ? 0 : 1;
  }
  ensurePreload(argv);
  return serve(options);
}
