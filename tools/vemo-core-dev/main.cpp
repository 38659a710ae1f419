// vemo-core-dev: a development stand-in for Vemo Core on loopback. See README.md.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "backend.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vemo-core-dev [--host ADDR] [--port N] [--connection-string URL] [--auto-approve]\n"
    "                     [--state-file PATH] [--quiet]\n"
    "  --host ADDR               address to listen on (default 127.0.0.1)\n"
    "  --port N                  port (default 0: any free port)\n"
    "  --connection-string URL   broker URL handed out after approval\n"
    "                            (default amqp://guest:guest@127.0.0.1:5672/)\n"
    "  --auto-approve            approve every box as it is created\n"
    "  --state-file PATH         keep boxes and peripherals in PATH across restarts\n"
    "  --quiet                   no request log on standard error\n";

[[noreturn]] void usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::vemodev::Options options;
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--connection-string") {
      options.connectionString = value();
    } else if (arg == "--auto-approve") {
      options.autoApprove = true;
    } else if (arg == "--state-file") {
      options.stateFile = value();
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      usage(2);
    }
  }

  // Signals are taken by one thread with sigwait; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  quorvel::vemodev::Backend backend(options);
  if (auto loaded = backend.Load(); !loaded) {
    std::fprintf(stderr, "vemo-core-dev: %s\n", loaded.error().Text().c_str());
    return 1;
  }
  httplib::Server server;
  server.set_keep_alive_timeout(1);  // stop() waits for idle connections this long
  // A box's client keeps its connection, but calls again only seconds later: each idle kept
  // connection would hold one of the server's workers until that time-out, and a fleet of boxes
  // would queue behind them (eight workers give about eight requests a second). One request per
  // connection, and workers to spare for answers held by /dev/stall.
  server.set_keep_alive_max_count(1);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Debian's cpp-httplib is built with a listen backlog of 5: when a fleet of boxes starts at
  // once, connections beyond it are completed by the client but not accepted in time, and their
  // requests time out unanswered. Listening again on the bound socket raises the backlog; the
  // socket is the one the library hands to its socket options.
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  backend.Mount(server);
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "vemo-core-dev: cannot listen on %s\n", host.c_str());
    return 1;
  }
  (void)::listen(listening, SOMAXCONN);
  std::printf("listening on http://%s:%d/\n", host.c_str(), port);
  std::fflush(stdout);

  // The server runs in its own thread; this one waits for the signal that ends both. A server
  // that stops on its own raises the signal itself.
  std::thread serving([&server] {
    server.listen_after_bind();
    ::kill(::getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&signals, &signal);
  backend.Shutdown();
  server.stop();
  serving.join();
  return 0;
}
