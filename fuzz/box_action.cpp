// The box queue's command handler on arbitrary requests: "version" and nothing else gets the
// version text; every other request gets "unknown action"; never an error.

#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request(quorvel::fuzz::AsText(data, size));
  const quorvel::ActionResult result = quorvel::config::Action(request);
  FUZZ_CHECK(!result.error, quorvel::fuzz::Quoted(request));
  if (request == "version") {
    FUZZ_CHECK(result.reply == quorvel::config::kVersion, quorvel::fuzz::Quoted(result.reply));
  } else {
    FUZZ_CHECK(result.reply == "unknown action", quorvel::fuzz::Quoted(request));
  }
  return 0;
}
