// The reply memory read from whatever a crash, a full disk or a hostile hand left in its file.
// Whatever the file holds: reading it never fails the process; what one read keeps, a second
// read of the file it left keeps too (the mend it wrote loses nothing it kept); and the memory
// goes on keeping steps, so a damaged file never makes the server run a request twice after
// the next restart.
//
// The input is the file, in one of three forms chosen by its first byte, so that the fuzzer
// reaches past the line checks: 0, the bytes as they are; 1, each line given its check by this
// target (a line that starts with "#" keeps its bytes, unchecked); 2, as 1 behind the valid
// first line of the queue.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "broker/reply_memory.hpp"
#include "common/durable_file.hpp"
#include "common/logger.hpp"
#include "common/testing.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using quorvel::broker::detail::ReplyMemory;
using quorvel::fuzz::Quoted;

namespace {

constexpr const char* kQueue = "box-7f3c-04b8-0202";
// Small, so that forgetting and compacting are reached; a fixed clock, so that every read of one
// input weighs the same ages.
const quorvel::broker::detail::Retention kRetention{.age = std::chrono::hours(24),
                                                    .burst = std::chrono::hours(1),
                                                    .bytes = 600,
                                                    .ceiling = 1200,
                                                    .slack = 300};
std::int64_t fixedNow() {
  return 1'800'000'000;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hexOf({reinterpret_cast<const char*>(digest), length});
}

std::string checkedLine(std::string_view record) {
  return std::string(record) + " " + sha256Hex(record).substr(0, 16);
}

std::string fileContent(std::string_view input) {
  if (input.empty()) return {};
  const int form = static_cast<unsigned char>(input[0]) % 3;
  input.remove_prefix(1);
  if (form == 0) return std::string(input);
  std::string content;
  if (form == 2) {
    // Either format version's first line, by the next byte.
    const bool old = !input.empty() && (static_cast<unsigned char>(input[0]) & 1);
    content =
        checkedLine((old ? "quorvel-journal 1 " : "quorvel-journal 2 ") + hexOf(kQueue)) + "\n";
  }
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    content += line.starts_with("#") ? std::string(line.substr(1)) : checkedLine(line);
    if (end == std::string_view::npos) break;  // a last line without its line feed: cut off
    content += "\n";
    input.remove_prefix(end + 1);
  }
  return content;
}

// Every 64-digit hex run the file names: the digests a read may have kept.
std::set<std::string> namedDigests(const std::string& content) {
  std::set<std::string> digests;
  std::size_t run = 0;
  for (std::size_t i = 0; i <= content.size(); ++i) {
    const char c = i < content.size() ? content[i] : ' ';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      ++run;
      continue;
    }
    for (std::size_t start = i - run; run >= 64 && start + 64 <= i; ++start)
      digests.insert(content.substr(start, 64));
    run = 0;
  }
  return digests;
}

fs::path journalFile() {
  static const fs::path file = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("quorvel-fuzz-journal-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "replies";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "Forgetting the handled requests ..." at every damaged input
  quorvel::logger::UseFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content = fileContent(quorvel::fuzz::AsText(data, size));
  const fs::path file = journalFile();
  FUZZ_CHECK(quorvel::ReplaceFile(file, content), file.string());

  ReplyMemory first(kQueue, file, kRetention, fixedNow);
  first.Load();

  // A second start reads what the first one left: it keeps exactly what the first kept.
  ReplyMemory second(kQueue, file, kRetention, fixedNow);
  second.Load();
  FUZZ_CHECK(second.Size() == first.Size(), Quoted(content));
  for (const std::string& digest : namedDigests(content)) {
    const auto before = first.Find(digest);
    const auto after = second.Find(digest);
    FUZZ_CHECK(before.has_value() == after.has_value(), digest + " in " + Quoted(content));
    if (before) {
      FUZZ_CHECK(before->reply == after->reply && before->outcome == after->outcome &&
                     before->bytes == after->bytes,
                 digest + " in " + Quoted(content));
    }
  }

  // The memory goes on: a request handled now is known after the next start.
  const std::string digest = sha256Hex(content);
  FUZZ_CHECK(second.Start(digest), Quoted(content));
  FUZZ_CHECK(second.Remember(digest, {"OK"}), Quoted(content));
  ReplyMemory third(kQueue, file, kRetention, fixedNow);
  third.Load();
  const auto kept = third.Find(digest);
  FUZZ_CHECK(kept && kept->reply == "OK", Quoted(content));
  // Damaged files are set aside beside it: cleared, so that runs do not pile them up.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ignored))
    if (entry.path() != file) fs::remove(entry.path(), ignored);
  return 0;
}
