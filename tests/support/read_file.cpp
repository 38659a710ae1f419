#include "support/read_file.hpp"

#include <fstream>
#include <sstream>

namespace quorvel::test {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvel::test
