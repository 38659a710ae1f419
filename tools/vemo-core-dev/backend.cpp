/*
 * Plays the core API for development: boxes register, poll for a token and maintain their
 * peripherals, while /dev endpoints approve boxes and provoke slow, failing or unhealthy answers.
 * The core API handlers first pass through arrive, which counts the request and may delay or fail
 * it, and then take the mutex to work on the boxes. Boxes, request counts, health, stall and
 * failures are shared between server threads and guarded by that one mutex. Changes to boxes are
 * written to an optional state file, from which Load restores boxes and counts.
 */
#include "backend.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace quorvel::vemodev {
namespace {

using json = nlohmann::ordered_json;
// Errors and the /dev endpoints answer in JSON as well, so one content type serves every answer
// built here.
constexpr const char* kJson = "application/json";

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJson);
}

void message(httplib::Response& res, int status, const std::string& text) {
  answer(res, status, json{{"message", text}}.dump());
}

// The generator is per thread because handlers run on several server threads and an engine must
// not be shared without a lock. Both bounds of the distribution are inclusive, hence the minus
// one; the alphabet must not be empty, or that subtraction would wrap around.
std::string randomText(std::size_t length, std::string_view alphabet) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i)
    out += alphabet[pick(rng)];
  return out;
}

std::string randomHex(std::size_t length) {
  return randomText(length, "0123456789abcdef");
}

// Easy to read off a receipt: no 0/O or 1/I.
std::string activationCode() {
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return randomText(4, alphabet) + "-" + randomText(4, alphabet);
}

// An absent parameter gives the fallback; a present but unusable one gives nullopt, which callers
// turn into a 400. "12x" fails because stoi stops after two of three characters, while empty text
// and numbers beyond int make stoi throw.
std::optional<int> intParam(const httplib::Request& req, const std::string& name, int fallback) {
  if (!req.has_param(name.c_str())) return fallback;
  try {
    std::size_t used = 0;
    std::string text = req.get_param_value(name.c_str());
    int value = std::stoi(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Backend::Backend(Options options) : options_(std::move(options)) {}

// The handlers capture this object's address, so the Backend has to outlive the server's use of
// them.
void Backend::Mount(httplib::Server& server) {
  // Turns a member function into the callable the server expects, so each route below needs only
  // the method's name.
  auto bind = [this](void (Backend::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  server.Post("/quorvels", bind(&Backend::postQuorvels));
  // The group excludes slashes, so this pattern does not also match the longer peripherals paths.
  // Handlers read the groups by number: matches[1] is the box and matches[2] the peripheral.
  server.Post(R"(/quorvels/([^/]+))", bind(&Backend::postQuorvelsToken));
  server.Get(R"(/quorvels/([^/]+)/peripherals)", bind(&Backend::getPeripherals));
  server.Post(R"(/quorvels/([^/]+)/peripherals)", bind(&Backend::postPeripheral));
  server.Put(R"(/quorvels/([^/]+)/peripherals/([^/]+))", bind(&Backend::putPeripheral));
  server.Get("/health", bind(&Backend::getHealth));

  server.Post("/dev/approve", bind(&Backend::approve));
  // Shares its handler with the route above; approve tells the two apart by the captured group.
  server.Post(R"(/dev/boxes/([^/]+)/approve)", bind(&Backend::approve));
  server.Post(R"(/dev/boxes/([^/]+)/slow-down)", bind(&Backend::slowDown));
  server.Post("/dev/health", bind(&Backend::setHealth));
  server.Post("/dev/stall", bind(&Backend::setStall));
  server.Post("/dev/fail", bind(&Backend::setFailure));
  server.Get("/dev/state", bind(&Backend::dumpState));
  server.Post("/dev/reset", bind(&Backend::reset));

  server.set_error_handler([](const Request&, Response& res) {
    // Runs for error statuses in general, so only an empty body is filled; messages that handlers
    // wrote themselves stay as they are.
    if (res.body.empty()) message(res, res.status, "no such operation");
  });
  if (!options_.quiet) {
    server.set_logger([](const Request& req, const Response& res) {
      std::fprintf(stderr, "vemo-core-dev: %s %s -> %d\n", req.method.c_str(), req.target.c_str(),
                   res.status);
    });
  }
}

// The flag is set under the lock so that a stalled request cannot miss it between testing its
// condition and going to sleep. Once set, it also ends later stalls at once.
void Backend::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Core API operations

void Backend::postQuorvels(const Request& req, Response& res) {
  if (!arrive(req, "PostQuorvels", res)) return;
  if (auto body = apispec::DecodePostQuorvelsJSONRequestBody(req.body); !body) {
    return message(res, 400, body.error().Text());
  }
  std::lock_guard lock(mutex_);
  Box box;
  box.quorvelUid = "qv-" + randomHex(12);
  box.deviceIdentifier = "dev-" + randomHex(16);
  box.activationCode = activationCode();
  // Approval happens before the box is stored, so with autoApprove the first token poll can
  // already succeed.
  if (options_.autoApprove) approveBox(box);
  boxes_.push_back(box);
  save();
  answer(res, 200,
         apispec::EncodeQuorvelAutoRegisterResponse(
             {box.activationCode, box.deviceIdentifier, box.quorvelUid}));
}

// One poll of the device authorization. Refusals are 400 answers with an error code: access_denied
// for a wrong device identifier, then slow_down if requested, then authorization_pending until
// approval. After that, every poll returns the same token.
void Backend::postQuorvelsToken(const Request& req, Response& res) {
  if (!arrive(req, "PostQuorvelsToken", res)) return;
  auto body = apispec::DecodeQuorvelTokenCreateSchema(req.body);
  if (!body) return message(res, 400, body.error().Text());
  std::lock_guard lock(mutex_);
  Box* box = findBox(req.matches[1]);
  if (box == nullptr) return message(res, 404, "quorvel not found");
  box->tokenPolls++;
  auto deviceError = [&](std::string_view code) {
    answer(res, 400, apispec::EncodeDeviceAuthorizationErrorResponse({std::string(code)}));
  };
  // Checked before slowDownNext, so a poll with the wrong identifier does not use up the slow_down
  // meant for the real device.
  if (body->DeviceIdentifier != box->deviceIdentifier) return deviceError("access_denied");
  // Works once and takes precedence over approval: even an approved box gets slow_down on this
  // poll and its token on the next.
  if (box->slowDownNext) {
    box->slowDownNext = false;
    save();
    return deviceError(apispec::kSlowDown);
  }
  save();
  if (!box->approved) return deviceError(apispec::kAuthorizationPending);
  answer(res, 200,
         apispec::EncodeQuorvelTokenResponse(
             {options_.connectionString, box->quorvelToken, box->quorvelUid}));
}

// Filters by type first and then cuts out the page, so the total in Paging counts the filtered
// records and not the whole list.
void Backend::getPeripherals(const Request& req, Response& res) {
  if (!arrive(req, "GetQuorvelsPeripherals", res)) return;
  auto pageNumber = intParam(req, "pageNumber", 1);
  auto pageSize = intParam(req, "pageSize", 50);
  if (!pageNumber || !pageSize || *pageNumber < 1 || *pageSize < 1) {
    return message(res, 400, "pageNumber and pageSize must be positive integers");
  }
  // The parameter may be repeated, and a record passes if it has one of the types. Empty values
  // are dropped, so a parameter without a value does not filter everything out.
  std::vector<std::string> types;
  for (std::size_t i = 0; i < req.get_param_value_count("quorvelPeripheralType"); ++i) {
    auto type = req.get_param_value("quorvelPeripheralType", i);
    if (!type.empty()) types.push_back(type);
  }
  std::lock_guard lock(mutex_);
  Box* box = authorizedBox(req, res);
  if (box == nullptr) return;
  std::vector<apispec::QuorvelPeripheralResponseSchema> matching;
  for (const auto& p : box->peripherals) {
    if (types.empty() || std::find(types.begin(), types.end(), p.record.Type) != types.end()) {
      matching.push_back(p.record);
    }
  }
  apispec::QuorvelPeripheralListResponse list;
  list.Paging = {*pageNumber, *pageSize, static_cast<std::int32_t>(matching.size())};
  // Pages count from 1: page 3 of size 50 starts at index 100 and ends before 150. A page past the
  // end gives an empty list with status 200, not an error. The factors are widened before
  // multiplying, so large page numbers do not overflow int.
  auto first = static_cast<std::size_t>(*pageNumber - 1) * static_cast<std::size_t>(*pageSize);
  for (auto i = first; i < matching.size() && i < first + static_cast<std::size_t>(*pageSize);
       ++i) {
    list.Items.push_back(matching[i]);
  }
  answer(res, 200, apispec::EncodeQuorvelPeripheralListResponse(list));
}

// Creates a peripheral or updates the one with the same uid, so repeating a POST with a uid does
// not make a duplicate. Without a uid a new one is generated, and each such POST adds a record.
void Backend::postPeripheral(const Request& req, Response& res) {
  if (!arrive(req, "PostQuorvelsPeripherals", res)) return;
  auto body = apispec::DecodeQuorvelPeripheralCreateSchema(req.body);
  if (!body) return message(res, 400, body.error().Text());
  std::lock_guard lock(mutex_);
  Box* box = authorizedBox(req, res);
  if (box == nullptr) return;
  std::string uid = body->PeripheralUid.value_or("");
  if (uid.empty()) uid = "per-" + randomHex(12);
  auto it = std::find_if(box->peripherals.begin(), box->peripherals.end(),
                         [&](const Peripheral& p) { return p.record.QuorvelPeripheralUid == uid; });
  if (it == box->peripherals.end()) {
    box->peripherals.push_back({});
    // Adding an element may invalidate the iterator, so it is fetched again and points to the new
    // last entry.
    it = std::prev(box->peripherals.end());
  }
  auto& record = it->record;
  record.QuorvelPeripheralUid = uid;
  record.QuorvelUid = box->quorvelUid;
  record.Identifier = body->Identifier;
  // Name and status fall back to the stored values, so a repeated POST that omits them leaves them
  // unchanged.
  record.Name = body->Name.value_or(record.Name);
  record.Status = body->Status.value_or(record.Status);
  record.Type = body->Type;
  // Counted per peripheral and shown in the state dump, so a test can tell a repeated POST from a
  // single one.
  it->posts++;
  save();
  answer(res, 200, apispec::EncodeQuorvelPeripheralResponseSchema(record));
}

// Updates an existing peripheral only; an unknown uid is a 404 here, where POST would create it.
// The type is always replaced, name and status only when given, and the identifier stays as
// posted.
void Backend::putPeripheral(const Request& req, Response& res) {
  if (!arrive(req, "PutQuorvelsPeripheralsDetails", res)) return;
  auto body = apispec::DecodeQuorvelPeripheralUpdateSchema(req.body);
  if (!body) return message(res, 400, body.error().Text());
  std::lock_guard lock(mutex_);
  Box* box = authorizedBox(req, res);
  if (box == nullptr) return;
  auto it = std::find_if(
      box->peripherals.begin(), box->peripherals.end(),
      [&](const Peripheral& p) { return p.record.QuorvelPeripheralUid == req.matches[2]; });
  if (it == box->peripherals.end()) return message(res, 404, "peripheral not found");
  auto& record = it->record;
  if (body->Name) record.Name = *body->Name;
  if (body->Status) record.Status = *body->Status;
  record.Type = body->Type;
  it->puts++;
  save();
  answer(res, 200, apispec::EncodeQuorvelPeripheralResponseSchema(record));
}

void Backend::getHealth(const Request& req, Response& res) {
  if (!arrive(req, "GetHealth", res)) return;
  std::lock_guard lock(mutex_);
  apispec::HealthStatusResponse health{
      "2024-01-01T00:00:00Z", "dev", "DEVELOPMENT", "", "OK", "0.0.0-dev"};
  // Status code and body change together: 200 with OK, or 503 with FAILING.
  if (!healthy_) {
    health.Status = "FAILING";
    health.Message = "failing on request (POST /dev/health?status=ok to recover)";
  }
  answer(res, healthy_ ? 200 : 503, apispec::EncodeHealthStatusResponse(health));
}

// ---------------------------------------------------------------------------------------------
// Development endpoints

void Backend::approve(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  Box* box = nullptr;
  if (req.matches.size() > 1) {
    box = findBox(req.matches[1]);
  } else if (req.has_param("code")) {
    auto code = req.get_param_value("code");
    for (auto& b : boxes_) {
      if (b.activationCode == code) box = &b;
    }
  } else if (req.has_param("quorvelUid")) {
    box = findBox(req.get_param_value("quorvelUid"));
  } else if (!boxes_.empty()) {
    box = &boxes_.back();  // the newest box, for quick demos
  }
  if (box == nullptr) return message(res, 404, "no such box");
  approveBox(*box);
  save();
  answer(res, 200,
         json{{"quorvelUid", box->quorvelUid}, {"quorvelToken", box->quorvelToken}}.dump());
}

void Backend::slowDown(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  Box* box = findBox(req.matches[1]);
  if (box == nullptr) return message(res, 404, "no such box");
  // A flag rather than a count: several requests before the next poll still produce a single
  // slow_down.
  box->slowDownNext = true;
  message(res, 200, "the next token poll answers slow_down");
}

void Backend::setHealth(const Request& req, Response& res) {
  auto status = req.get_param_value("status");
  if (status != "ok" && status != "failing") {
    return message(res, 400, "status must be ok or failing");
  }
  std::lock_guard lock(mutex_);
  healthy_ = status == "ok";
  message(res, 200, "health is " + status);
}

// Sets the delay that arrive applies: seconds=0 ends it, count limits how many requests are
// delayed, with -1 for no limit, and operation restricts it to one operation. For example,
// seconds=30&count=2&operation=GetHealth delays the next two health requests by 30 s each.
void Backend::setStall(const Request& req, Response& res) {
  auto seconds = intParam(req, "seconds", 0);
  auto remaining = intParam(req, "count", -1);
  if (!seconds || !remaining || *seconds < 0 || *remaining < -1) {
    return message(res, 400, "seconds must be >= 0 and count >= -1");
  }
  const std::string operation = req.get_param_value("operation");
  {
    std::lock_guard lock(mutex_);
    stall_ = std::chrono::seconds(*seconds);
    stallCount_ = *remaining;
    stallOperation_ = operation;
  }
  wake_.notify_all();  // a shorter stall (or none) releases answers already waiting
  message(res, 200,
          fmt::format("stalling {} answers{} by {} s",
                      *remaining < 0 ? std::string("all") : std::to_string(*remaining),
                      operation.empty() ? "" : " of " + operation, *seconds));
}

// Keeps one failure per operation, so a new call replaces the earlier one. A count of 0 switches
// the failure off, since arrive ignores entries with nothing remaining.
void Backend::setFailure(const Request& req, Response& res) {
  const std::string operation = req.get_param_value("operation");
  auto status = intParam(req, "status", 500);
  auto remaining = intParam(req, "count", 1);
  if (operation.empty() || !status || !remaining || *status < 100 || *status > 599 ||
      *remaining < 0) {
    return message(res, 400, "operation is required, status must be 100..599 and count >= 0");
  }
  {
    std::lock_guard lock(mutex_);
    failures_[operation] = {*status, *remaining, req.get_param_value("error"),
                            req.get_param_value("match")};
  }
  message(res, 200,
          fmt::format("failing the next {} answers of {} with {}", *remaining, operation, *status));
}

void Backend::dumpState(const Request&, Response& res) {
  std::lock_guard lock(mutex_);
  answer(res, 200, stateJson().dump(2));
}

void Backend::reset(const Request&, Response& res) {
  {
    std::lock_guard lock(mutex_);
    boxes_.clear();
    requests_.clear();
    healthy_ = true;
    stall_ = std::chrono::seconds(0);
    stallCount_ = -1;
    save();
  }
  // Sent after the lock is released; stalled requests find the stall at zero and go on at once.
  wake_.notify_all();
  message(res, 200, "state cleared");
}

// ---------------------------------------------------------------------------------------------

bool Backend::arrive(const Request& req, const std::string& operation, Response& res) {
  Lock lock(mutex_);
  requests_[operation]++;
  if (stall_.count() != 0 && stallCount_ != 0 &&
      (stallOperation_.empty() || stallOperation_ == operation)) {
    // A count of -1 is left alone and so never runs out; a positive one falls to 0, which the
    // condition above treats as no stall. It is taken before the wait, so requests arriving
    // meanwhile see the reduced count.
    if (stallCount_ > 0) stallCount_--;
    auto until = std::chrono::steady_clock::now() + stall_;
    // The wait gives up the mutex, so other requests, /dev calls included, go on while this one
    // sleeps. The counter shows up as "waiting" in the state dump, which lets a test see that a
    // request is being held.
    ++stalled_;
    // Released early by Shutdown, or by clearing the stall.
    wake_.wait_until(lock, until, [&] { return stopping_ || stall_.count() == 0; });
    --stalled_;
  }
  // Looked up after the stall, so one request can be both delayed and failed, and a failure set
  // during the delay still applies.
  auto failure = failures_.find(operation);
  if (failure == failures_.end() || failure->second.remaining == 0) return true;
  // The match text may stand anywhere in the path, for example a box's uid to fail only that box.
  // Requests that do not match pass through without using up the count.
  if (req.path.find(failure->second.match) == std::string::npos) return true;
  failure->second.remaining--;
  // With an error code the body has the form {"error": ...}, the shape of an OAuth error;
  // otherwise it is an ordinary message.
  if (failure->second.error.empty()) {
    message(res, failure->second.status, "failing on request");
  } else {
    answer(res, failure->second.status, json{{"error", failure->second.error}}.dump());
  }
  return false;
}

// The pointer leads into boxes_, so the caller must hold the mutex for as long as it uses the
// result and must not add or remove boxes meanwhile.
Backend::Box* Backend::findBox(const std::string& uid) {
  for (auto& box : boxes_) {
    if (box.quorvelUid == uid) return &box;
  }
  return nullptr;
}

// Returns the box only if it exists, is approved and the bearer token matches; otherwise the 404
// or 401 is already written and the caller just returns. The mutex must be held.
Backend::Box* Backend::authorizedBox(const Request& req, Response& res) {
  Box* box = findBox(req.matches[1]);
  if (box == nullptr) {
    message(res, 404, "quorvel not found");
    return nullptr;
  }
  // Approval is tested first because a box has no token of its own before that.
  if (!box->approved || req.get_header_value("Authorization") != "Bearer " + box->quorvelToken) {
    // Counted beside the operations, so the state dump shows how often a token was refused.
    requests_["Unauthorized"]++;
    message(res, 401, "unauthorized");
    return nullptr;
  }
  return box;
}

// Does nothing for an approved box: a new token would lock out a device that already uses the old
// one.
void Backend::approveBox(Box& box) {
  if (box.approved) return;
  box.approved = true;
  box.quorvelToken = "tok-" + randomHex(24);
}

// Serves both /dev/state and the state file, so Load depends on the key names used here. The
// caller must hold the mutex.
json Backend::stateJson() const {
  json boxes = json::array();
  for (const auto& box : boxes_) {
    json peripherals = json::array();
    for (const auto& p : box.peripherals) {
      // Goes through the API encoder so that the dump shows a peripheral as the API returns it;
      // the two counters are added on top.
      json entry = json::parse(apispec::EncodeQuorvelPeripheralResponseSchema(p.record));
      entry["posts"] = p.posts;
      entry["puts"] = p.puts;
      peripherals.push_back(entry);
    }
    boxes.push_back({{"quorvelUid", box.quorvelUid},
                     {"deviceIdentifier", box.deviceIdentifier},
                     {"activationCode", box.activationCode},
                     {"approved", box.approved},
                     {"quorvelToken", box.quorvelToken},
                     {"tokenPolls", box.tokenPolls},
                     {"peripherals", peripherals}});
  }
  return {{"health", healthy_ ? "ok" : "failing"},
          {"stall",
           {{"seconds", stall_.count()},
            {"count", stallCount_},
            {"operation", stallOperation_},
            {"waiting", stalled_}}},
          {"connectionString", options_.connectionString},
          {"requests", requests_},
          {"boxes", boxes}};
}

// Expects the mutex to be held, which also keeps two threads from writing the same temporary file.
// Failures are only reported on standard error, so the request that caused the save is still
// answered.
void Backend::save() const {
  if (!options_.stateFile) return;
  auto temporary = *options_.stateFile;
  // Written beside the target and then renamed over it, so a reader finds either the old file or
  // the new one; being in the same directory keeps the rename within one file system.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << stateJson().dump(2) << '\n';
    if (!out) {
      std::fprintf(stderr, "vemo-core-dev: cannot write %s\n", temporary.c_str());
      return;
    }
  }
  // The block above has closed the stream by now, so its buffered text is in the file before the
  // rename.
  std::error_code ec;
  std::filesystem::rename(temporary, *options_.stateFile, ec);
  if (ec)
    std::fprintf(stderr, "vemo-core-dev: cannot replace state file: %s\n", ec.message().c_str());
}

// Having no state file is a normal start. Health and stall settings in the file are not read back,
// so a restart begins without them.
Status Backend::Load() {
  if (!options_.stateFile || !std::filesystem::exists(*options_.stateFile)) return {};
  std::ifstream in(*options_.stateFile);
  std::stringstream text;
  text << in.rdbuf();
  try {
    json state = json::parse(text.str());
    std::lock_guard lock(mutex_);
    for (const auto& b : state.at("boxes")) {
      Box box;
      box.quorvelUid = b.at("quorvelUid").get<std::string>();
      box.deviceIdentifier = b.at("deviceIdentifier").get<std::string>();
      box.activationCode = b.at("activationCode").get<std::string>();
      box.approved = b.at("approved").get<bool>();
      box.quorvelToken = b.at("quorvelToken").get<std::string>();
      // The counters have defaults, so a file without them still loads; the fields read with at()
      // are required, and a missing one throws and ends as an error that names the file.
      box.tokenPolls = b.value("tokenPolls", 0);
      for (const auto& p : b.at("peripherals")) {
        // Uses the API decoder, so a stored record must be one the API itself would accept.
        auto record = apispec::DecodeQuorvelPeripheralResponseSchema(p.dump());
        if (!record) return Fail(record.error());
        box.peripherals.push_back({*record, p.value("posts", 0), p.value("puts", 0)});
      }
      boxes_.push_back(std::move(box));
    }
    if (state.contains("requests")) requests_ = state["requests"].get<std::map<std::string, int>>();
  } catch (const json::exception& e) {
    return Fail(fmt::format("reading {}: {}", options_.stateFile->string(), e.what()));
  }
  return {};
}

}  // namespace quorvel::vemodev
