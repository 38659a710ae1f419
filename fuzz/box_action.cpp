// The box queue's command handler on arbitrary requests: exactly "version" gets the version text,
// exactly "status" the status document as JSON; every other request gets "unknown action"; never
// an error, never kept in the reply memory.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "agent/box_commands.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request(quorvel::fuzz::AsText(data, size));
  const quorvel::ActionResult result = quorvel::agent::Action(request, [] {
    return nlohmann::json{{"enrolment", {{"stage", "enrolled"}}}};
  });
  FUZZ_CHECK(!result.error, quorvel::fuzz::Quoted(request));
  FUZZ_CHECK(result.readOnly, quorvel::fuzz::Quoted(request));
  if (request == "version") {
    FUZZ_CHECK(result.reply == quorvel::config::kVersion, quorvel::fuzz::Quoted(result.reply));
  } else if (request == "status") {
    const auto document = nlohmann::json::parse(result.reply, nullptr, false);
    FUZZ_CHECK(document.is_object() && document.contains("writtenAt"),
               quorvel::fuzz::Quoted(result.reply));
  } else {
    FUZZ_CHECK(result.reply == "unknown action", quorvel::fuzz::Quoted(request));
  }
  return 0;
}
