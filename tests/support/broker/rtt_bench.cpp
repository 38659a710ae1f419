// Round trips of sequential "echo" requests: a bare single-threaded rabbitmq-c echo server
// against a command server of the broker link with a trivial handler, in the same run.
//   broker_rtt [requests] [rounds]      (broker from $QUORVEL_TEST_BROKER_ENV)
//   broker_rtt --url AMQP_URL [requests] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "support/broker/bare_echo_server.hpp"
#include "support/broker/test_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50Ms = 0;
  double p99Ms = 0;
  double perSecond = 0;
};

// Returns false on the first missing reply or wrong body and leaves figures untouched, so a
// partial run gives no numbers.
bool measure(quorvel::test::RequestClient& client, const std::string& queue, int requests,
             Figures& figures) {
  // These 100 calls are not timed, which keeps first-use costs out of the samples.
  for (int i = 0; i < 100; ++i) {  // warm-up
    if (!client.Call(queue, "echo", std::chrono::seconds(5))) return false;
  }
  std::vector<double> samples;
  samples.reserve(requests);
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto sent = Clock::now();
    auto reply = client.Call(queue, "echo", std::chrono::seconds(5));
    if (!reply || reply->body != "echo") return false;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  // Indexes into the ascending samples: with 2000 requests the median is samples[1000] and the
  // 99th percentile samples[1980], which leaves 19 slower ones above it.
  figures.p50Ms = samples[samples.size() / 2];
  figures.p99Ms = samples[samples.size() * 99 / 100];
  // Requests run one after another, so this is close to the inverse of the mean round trip: 0.5 ms
  // each gives about 2000 per second.
  figures.perSecond = requests / seconds;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string url;
  if (args.size() >= 2 && args[0] == "--url") {
    url = args[1];
    // Dropping both words moves the counts to the front: "--url U 500 2" leaves 500 as args[0] and
    // 2 as args[1].
    args.erase(args.begin(), args.begin() + 2);
  } else {
    auto facts = quorvel::test::BrokerFacts::Load();
    if (!facts) {
      std::fprintf(stderr, "%s\n", facts.error().Text().c_str());
      return 2;
    }
    url = facts->amqpUrl;
  }
  const int requests = args.size() > 0 ? std::atoi(args[0].c_str()) : 2000;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;

  const std::string bareQueue = quorvel::test::UniqueName("rtt-bare");
  const std::string linkQueue = quorvel::test::UniqueName("rtt-link");
  // The constructor blocks until set-up has ended, so a single look at Ready() settles it.
  quorvel::test::BareEchoServer bare(url, bareQueue);
  if (!bare.Ready()) return 1;
  auto connection = quorvel::broker::Connection::Dial(url);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().Text().c_str());
    return 1;
  }
  // Returning the request unchanged lets measure() apply the same body check to both servers.
  auto served = (*connection)->Serve(linkQueue, [](const std::string& request) {
    return quorvel::ActionResult{request, std::nullopt};
  });
  if (!served) return 1;
  auto client = quorvel::test::RequestClient::Connect(url);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }

  std::printf("%d sequential requests per round\n", requests);
  std::printf("%-6s %-22s %9s %9s %10s\n", "round", "server", "p50 ms", "p99 ms", "req/s");
  // Both servers are measured in each round through the same client, so client cost and slow
  // changes in machine load fall on both rows.
  for (int round = 1; round <= rounds; ++round) {
    Figures bareFigures;
    Figures linkFigures;
    if (!measure(**client, bareQueue, requests, bareFigures)) return 1;
    if (!measure(**client, linkQueue, requests, linkFigures)) return 1;
    std::printf("%-6d %-22s %9.3f %9.3f %10.0f\n", round, "bare rabbitmq-c", bareFigures.p50Ms,
                bareFigures.p99Ms, bareFigures.perSecond);
    std::printf("%-6d %-22s %9.3f %9.3f %10.0f\n", round, "broker link Serve", linkFigures.p50Ms,
                linkFigures.p99Ms, linkFigures.perSecond);
  }
  // Releases this handle while the served result, the client and the bare server still exist;
  // those go when main returns.
  connection->reset();
  return 0;
}
