#pragma once
// What tests ask of the broker module beyond its face (tests/ and the fuzz targets only): what a
// command server's reply memory holds of a request, read from its file.

#include <filesystem>
#include <string>

namespace quorvel::broker {

// What the reply memory of the command server of `queue` in `replyMemoryDir` (see
// DialOptions::replyMemoryDir) holds of a request: known by `messageId` when it is not empty,
// else by its correlation id, reply-to and body. Reads the file (never writes it), so it also
// tells what a daemon that ended left behind.
enum class RequestTrace {
  None,     // not known: it runs
  Started,  // its handler started, no reply kept: never run again, answered "NOT OK"
  Replied,  // answered with the kept reply without running its handler (run again when that
            // reply's outcome was not done: nothing reached the device)
};
RequestTrace TraceRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                          const std::string& correlationId, const std::string& replyTo,
                          const std::string& body, const std::string& messageId = "");

// Whether that memory holds the reply of the request with this correlation id, reply-to and
// body: such a request, delivered again, is answered without running its handler.
bool RemembersRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                      const std::string& correlationId, const std::string& replyTo,
                      const std::string& body);

}  // namespace quorvel::broker
