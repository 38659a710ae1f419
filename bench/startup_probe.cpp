// How soon a program reaches main: sends a request line to 127.0.0.1:PORT first thing.
//   startup_probe PORT
// Built twice for the start-up figures: with nothing but the C++ runtime, and with the daemon's
// shared libraries, initialising libcurl first as the daemon does. The daemon's own start-up is
// what it takes beyond the second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#ifdef QUORVEL_PROBE_WITH_LIBRARIES
#include <curl/curl.h>
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
#ifdef QUORVEL_PROBE_WITH_LIBRARIES
  curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  constexpr char kRequest[] = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const bool sent = ::send(fd, kRequest, sizeof(kRequest) - 1, 0) > 0;
  char answer[256];
  (void)::recv(fd, answer, sizeof(answer), 0);
  ::close(fd);
  return sent ? 0 : 1;
}
