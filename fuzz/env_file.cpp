// The environment-file reader (config::ParseEnvText) on arbitrary text, and the writer of
// "quorvel.conf" on whatever record that text binds to: a record the writer accepts must read
// back as exactly the same record, in exactly six lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace config = quorvel::config;
using quorvel::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quorvel::fuzz::AsText(data, size);
  auto parsed = config::ParseEnvText(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty(), "an error without text");
    return 0;
  }
  for (const auto& [key, value] : *parsed) {
    FUZZ_CHECK(key.find('\n') == std::string::npos, Quoted(key));
  }

  // Every variable present (absent ones empty), so binding cannot fail.
  config::Environment environment = *parsed;
  for (const std::string& name : config::ConfigVariables())
    environment.try_emplace(name);
  auto bound = config::BindConfig(environment);
  FUZZ_CHECK(bound, bound ? std::string() : bound.error().Text());

  auto content = config::FormatConfigFile(*bound);
  if (!content) return 0;  // a value no line can carry: refused, which is allowed
  FUZZ_CHECK(std::count(content->begin(), content->end(), '\n') == 6, Quoted(*content));
  FUZZ_CHECK(content->back() == '\n', Quoted(*content));

  auto reread = config::ParseEnvText(*content);
  FUZZ_CHECK(reread, Quoted(*content) + ": " + (reread ? "" : reread.error().Text()));
  FUZZ_CHECK(reread->size() == 6, Quoted(*content));
  (*reread)["QUORVEL_CORE_API_URL"] = bound->CoreApiUrl;  // never written
  auto again = config::BindConfig(*reread);
  FUZZ_CHECK(again, Quoted(*content));
  FUZZ_CHECK(*again == *bound, Quoted(*content));
  return 0;
}
