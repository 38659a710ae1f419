#pragma once
// A development stand-in for Vemo Core: the six operations the box uses, served from memory,
// plus /dev/ endpoints to approve boxes, flip the health check, stall answers and dump the state.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "coreapi/coreapi.hpp"
#include "coreapi/wire.hpp"

namespace quorvel::vemodev {

struct Options {
  std::string connectionString = "amqp://guest:guest@127.0.0.1:5672/";
  bool autoApprove = false;
  std::optional<std::filesystem::path> stateFile;  // kept across restarts when set
  bool quiet = false;                              // no request log on standard error
};

class Backend {
 public:
  explicit Backend(Options options);

  // Loads the state file, if one is set and exists. Fails on a file that does not parse.
  [[nodiscard]] Status Load();
  // Installs every route on `server`.
  void Mount(httplib::Server& server);
  // Ends stalled answers at once; call before stopping the server.
  void Shutdown();

 private:
  struct Peripheral {
    apispec::QuorvelPeripheralResponseSchema record;
    int posts = 0;
    int puts = 0;
  };
  struct Box {
    std::string quorvelUid, deviceIdentifier, activationCode;
    bool approved = false;
    bool slowDownNext = false;
    std::string quorvelToken;
    int tokenPolls = 0;
    std::vector<Peripheral> peripherals;  // in creation order
  };

  using Lock = std::unique_lock<std::mutex>;
  using Request = httplib::Request;
  using Response = httplib::Response;

  // The operations of the Core API.
  void postQuorvels(const Request& req, Response& res);
  void postQuorvelsToken(const Request& req, Response& res);
  void getPeripherals(const Request& req, Response& res);
  void postPeripheral(const Request& req, Response& res);
  void putPeripheral(const Request& req, Response& res);
  void getHealth(const Request& req, Response& res);

  // Development endpoints.
  void approve(const Request& req, Response& res);
  void slowDown(const Request& req, Response& res);
  void setHealth(const Request& req, Response& res);
  void setStall(const Request& req, Response& res);
  void setFailure(const Request& req, Response& res);
  void dumpState(const Request& req, Response& res);
  void reset(const Request& req, Response& res);

  // Every API request first: counts it, delays it while a stall for it is set (returning early
  // on Shutdown) and answers it with an injected failure when one is due (then gives false).
  bool arrive(const Request& req, const std::string& operation, Response& res);
  Box* findBox(const std::string& uid);
  // The box named in the path when the bearer token is its token; otherwise answers 401/404.
  Box* authorizedBox(const Request& req, Response& res);
  void approveBox(Box& box);
  nlohmann::ordered_json stateJson() const;
  void save() const;

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool healthy_ = true;
  std::chrono::seconds stall_{0};
  int stallCount_ = -1;         // answers still to stall; -1 = all until cleared
  std::string stallOperation_;  // empty: every operation
  int stalled_ = 0;             // answers being held now
  struct Failure {
    int status = 500;
    int remaining = 0;
    std::string error;  // answered as {"error": ...} when set
    std::string match;  // only requests whose path holds this
  };
  std::map<std::string, Failure> failures_;  // by operation
  std::vector<Box> boxes_;
  std::map<std::string, int> requests_;
};

}  // namespace quorvel::vemodev
