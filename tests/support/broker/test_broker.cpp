/*
 * Lets tests work with a live RabbitMQ broker along two paths: rabbitmqctl commands whose
 * tab-separated output is parsed here, and an AMQP client that publishes requests and reads the
 * replies. The rabbitmqctl path starts from facts read once out of a file that an environment
 * variable names. The client keeps requests and replies on channel 1 of one connection and opens a
 * further channel for each queue operation, so a refusal by the broker closes that channel and
 * leaves the replies flowing. Connect has to finish before anything is sent. The client takes no
 * lock around its connection, so use it from one thread at a time.
 */
#include "support/broker/test_broker.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/amqp.hpp"
#include "support/child.hpp"

namespace quorvel::test {
namespace {

// Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
// Lines without '=' are skipped, a repeated key keeps its last value, and a file that can't be
// opened gives an empty map.
std::map<std::string, std::string> readFacts(const std::string& path) {
  std::map<std::string, std::string> facts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// Runs argv, gives its standard output; standard error goes into the error text on failure.
// rabbitmqctl starts an Erlang node for every call: slow on a busy machine, hence the bound.
Result<std::string> run(const std::vector<std::string>& argv) {
  Command command;
  command.argv = argv;
  const Finished run = RunToEnd(std::move(command), 300s);
  if (run.status != 0) {
    // Names the program and its first argument, then both output streams. argv must hold at least
    // the program, as argv[0] is read unchecked.
    return Fail(fmt::format("{} {} failed: {}{}", argv[0], argv.size() > 1 ? argv[1] : "", run.err,
                            run.out));
  }
  return run.out;
}

// Splits text into lines and lines into tab-separated fields. Blank lines are dropped but empty
// fields stay, so a column keeps its index: "a\t\tb" gives "a", "" and "b".
std::vector<std::vector<std::string>> rows(const std::string& text) {
  std::vector<std::vector<std::string>> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const auto tab = line.find('\t', start);
      // For the last field tab is npos, which makes the length huge; substr cuts it at the end of
      // the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    result.push_back(std::move(fields));
  }
  return result;
}

// The connection_name from list_connections' client_properties column, e.g.
// [{"product","rabbitmq-c"},...,{"connection_name","quorvel 7f3c"}]
std::optional<std::string> connectionName(const std::string& properties) {
  // A plain text search, not a parser: it relies on this exact spacing and quoting. For the
  // example above the key is 20 characters long, so the name starts 20 past the match and runs to
  // the next quote and brace.
  const std::string key = "{\"connection_name\",\"";
  const auto at = properties.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = properties.find("\"}", start);
  if (end == std::string::npos) return std::nullopt;
  return properties.substr(start, end - start);
}

}  // namespace

// An unset or empty variable is an error, and so is a file without the AMQP URL or the rabbitmqctl
// path. Other facts may be missing and then load as empty strings, because operator[] adds an
// empty value for an unknown key.
Result<BrokerFacts> BrokerFacts::Load() {
  const char* path = std::getenv("QUORVEL_TEST_BROKER_ENV");
  if (path == nullptr || *path == '\0') {
    return Fail("QUORVEL_TEST_BROKER_ENV is not set: run the test through ctest (fixture broker)");
  }
  auto facts = readFacts(path);
  BrokerFacts loaded;
  loaded.amqpUrl = facts["QUORVEL_TEST_BROKER_AMQP_URL"];
  loaded.amqpsUrl = facts["QUORVEL_TEST_BROKER_AMQPS_URL"];
  loaded.password = facts["QUORVEL_TEST_BROKER_PASSWORD"];
  loaded.caFile = facts["QUORVEL_TEST_BROKER_CA_FILE"];
  loaded.otherCaFile = facts["QUORVEL_TEST_BROKER_OTHER_CA_FILE"];
  loaded.rabbitmqctl = facts["QUORVEL_TEST_BROKER_RABBITMQCTL"];
  // Anything but exactly "4", a missing entry included, counts as 3.
  loaded.rabbitmq = facts["QUORVEL_TEST_BROKER_RABBITMQ"] == "4" ? 4 : 3;
  if (loaded.amqpUrl.empty() || loaded.rabbitmqctl.empty()) {
    return Fail(fmt::format("no broker facts in {} (did the broker fixture start?)", path));
  }
  return loaded;
}

// Loads on the first call and returns the same object afterwards; initialising a local static is
// thread-safe. There is no error to return through a reference, so a failed load records a test
// failure and ends the whole process.
const BrokerFacts& Broker() {
  static const BrokerFacts facts = [] {
    auto loaded = BrokerFacts::Load();
    if (!loaded) {
      ADD_FAILURE() << loaded.error().Text();
      std::abort();
    }
    return *loaded;
  }();
  return facts;
}

// Keeps the low 48 bits of a random number and pads them to 12 hex digits: 0xabc with prefix "q"
// gives "q-000000000abc". The lock is needed because callers share one generator, whose state
// changes with each draw.
std::string UniqueName(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return fmt::format("{}-{:012x}", prefix, random() & 0xffffffffffffULL);
}

// Puts the program's path in front of args. It goes through Broker(), so without broker facts the
// process aborts instead of getting an error back.
Result<std::string> RabbitmqCtl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Broker().rabbitmqctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Closes each connection whose client-supplied name matches and returns how many; no match is 0,
// not an error. If one close fails the error is returned at once, with the earlier ones already
// closed.
Result<int> CloseConnectionsNamed(const std::string& name) {
  auto listed =
      RabbitmqCtl({"list_connections", "-q", "--no-table-headers", "pid", "client_properties"});
  if (!listed) return Fail(listed.error());
  int closed = 0;
  for (const auto& row : rows(*listed)) {
    // A connection without a name gives nullopt, which differs from any string and is therefore
    // skipped.
    if (row.size() < 2 || connectionName(row[1]) != name) continue;
    auto done = RabbitmqCtl({"close_connection", row[0], "closed by test"});
    if (!done) return Fail(done.error());
    ++closed;
  }
  return closed;
}

// Returns the broker's pid for each match, the same first column that close_connection takes. An
// empty list means no such connection.
Result<std::vector<std::string>> ConnectionsNamed(const std::string& name) {
  auto listed =
      RabbitmqCtl({"list_connections", "-q", "--no-table-headers", "pid", "client_properties"});
  if (!listed) return Fail(listed.error());
  std::vector<std::string> ids;
  for (const auto& row : rows(*listed)) {
    if (row.size() >= 2 && connectionName(row[1]) == name) ids.push_back(row[0]);
  }
  return ids;
}

// Asks for the consumers and filters by queue name here. The indexes below follow the order of the
// requested columns, so change both together, along with the size check.
Result<std::vector<ConsumerInfo>> ListConsumers(const std::string& queue) {
  auto listed = RabbitmqCtl({"list_consumers", "-q", "--no-table-headers", "queue_name",
                             "consumer_tag", "ack_required", "prefetch_count"});
  if (!listed) return Fail(listed.error());
  std::vector<ConsumerInfo> consumers;
  for (const auto& row : rows(*listed)) {
    if (row.size() < 4 || row[0] != queue) continue;
    consumers.push_back({row[0], row[1], row[2] == "true", std::atoi(row[3].c_str())});
  }
  return consumers;
}

// The exclusive tag may be empty, which is why rows() must keep empty fields:
// "q\ttrue\tclassic\t\t3\t1\t1" still has seven, read as durable, classic, no tag, 3 ready, 1
// unacknowledged and 1 consumer. A missing queue gives NotFound, which sets it apart from a
// rabbitmqctl failure.
Result<QueueInfo> DescribeQueue(const std::string& queue) {
  auto listed = RabbitmqCtl({"list_queues", "-q", "--no-table-headers", "name", "durable", "type",
                             "exclusive_consumer_tag", "messages_ready", "messages_unacknowledged",
                             "consumers"});
  if (!listed) return Fail(listed.error());
  for (const auto& row : rows(*listed)) {
    if (row.size() < 7 || row[0] != queue) continue;
    return QueueInfo{row[1] == "true",
                     row[2],
                     row[3],
                     std::atoi(row[4].c_str()),
                     std::atoi(row[5].c_str()),
                     std::atoi(row[6].c_str())};
  }
  return Fail("no queue " + queue, ErrorCode::NotFound);
}

// Returns the arguments column as rabbitmqctl printed it, unparsed.
Result<std::string> QueueArguments(const std::string& queue) {
  auto listed = RabbitmqCtl({"list_queues", "-q", "--no-table-headers", "name", "arguments"});
  if (!listed) return Fail(listed.error());
  for (const auto& row : rows(*listed)) {
    if (row.size() >= 2 && row[0] == queue) return row[1];
  }
  return Fail("no queue " + queue, ErrorCode::NotFound);
}

// Linux keeps one directory per thread of the process here, so the count includes the calling
// thread.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// ---- RequestClient --------------------------------------------------------------------------

struct RequestClient::Impl {
  // Also cleans up when Connect returns early, since the half-built Impl is destroyed there.
  // Destroying the connection frees its socket too.
  ~Impl() {
    if (state != nullptr) {
      amqp_connection_close(state, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(state);
    }
  }

  // Channel 1 carries requests and replies; inspections use their own channel, which the
  // broker closes when the queue does not exist.
  Result<amqp_channel_t> SideChannel() {
    // The number is used up even if opening fails: the first call takes 2, the next 3.
    const amqp_channel_t number = nextSide++;
    amqp_channel_open(state, number);
    const auto reply = amqp_get_rpc_reply(state);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
      return Fail("channel.open: " + broker::ReplyText(reply));
    return number;
  }

  // Turns a failed call into an error. When the broker closed the channel, the protocol wants a
  // close-ok, and sending it is left to the caller of the library. Reply code 404 becomes NotFound
  // and other codes Unknown. Any other kind of failure has no channel close to answer and is just
  // reported.
  Status Failed(amqp_channel_t number, const amqp_rpc_reply_t& reply, const std::string& what) {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      const ErrorCode code = close->reply_code == 404 ? ErrorCode::NotFound : ErrorCode::Unknown;
      std::string text = what + ": " + broker::ReplyText(reply);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state, number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return Fail(std::move(text), code);
    }
    return Fail(what + ": " + broker::ReplyText(reply));
  }

  amqp_connection_state_t state = nullptr;
  // Starts at 2 because Connect opens channel 1 itself.
  amqp_channel_t nextSide = 2;
};

RequestClient::RequestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after Impl, because destroying the unique_ptr needs the complete type.
RequestClient::~RequestClient() = default;

Result<std::unique_ptr<RequestClient>> RequestClient::Connect(const std::string& url) {
  // amqp_parse_url writes into its input and leaves info pointing into it, so it gets a writable,
  // null-terminated copy that must live until the login is done.
  std::vector<char> buffer(url.begin(), url.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) return Fail("bad URL");
  auto impl = std::make_unique<Impl>();
  impl->state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(impl->state);
  if (socket == nullptr) return Fail("no socket");
  const int opened = amqp_socket_open(socket, info.host, info.port);
  if (opened != AMQP_STATUS_OK) return Fail(std::string("connect: ") + amqp_error_string2(opened));
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  // The zeros set no channel limit of our own and turn heartbeats off. The connection is serviced
  // just during calls, so with heartbeats a long pause in a test could get it closed.
  auto login = amqp_login(impl->state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                          info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return Fail("login: " + broker::ReplyText(login));
  amqp_channel_open(impl->state, 1);
  if (auto r = amqp_get_rpc_reply(impl->state); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return Fail("channel.open: " + broker::ReplyText(r));
  }
  // An empty name lets the broker choose one. The queue is exclusive and auto-deleted, so it goes
  // away with this connection.
  const auto* declared =
      amqp_queue_declare(impl->state, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (declared == nullptr)
    return Fail("reply queue: " + broker::ReplyText(amqp_get_rpc_reply(impl->state)));
  std::string replyQueue = broker::BytesText(declared->queue);
  // Consumes without acknowledgements, which is why NextReply sends none.
  amqp_basic_consume(impl->state, 1, broker::AmqpBytes(replyQueue), amqp_empty_bytes, 0, 1, 1,
                     amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(impl->state); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return Fail("consume replies: " + broker::ReplyText(r));
  }
  std::unique_ptr<RequestClient> client(new RequestClient(std::move(impl)));
  client->replyQueue_ = std::move(replyQueue);
  return client;
}

// A property travels only if its flag is set, so a test can leave out the reply address or the
// correlation id and see how the server copes.
Status RequestClient::Send(const Request& request) {
  amqp_basic_properties_t properties{};
  properties._flags = 0;
  if (request.withReplyTo) {
    properties._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    properties.reply_to = broker::AmqpBytes(replyQueue_);
  }
  if (request.correlationId) {
    properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = broker::AmqpBytes(*request.correlationId);
  }
  if (request.type) {
    properties._flags |= AMQP_BASIC_TYPE_FLAG;
    properties.type = broker::AmqpBytes(*request.type);
  }
  if (request.messageId) {
    properties._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    properties.message_id = broker::AmqpBytes(*request.messageId);
  }
  if (request.expiration) {
    properties._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    properties.expiration = broker::AmqpBytes(*request.expiration);
  }
  // The empty exchange is the default one, which routes by queue name. The message isn't
  // mandatory, so the broker silently drops it if the queue doesn't exist; success here means it
  // was sent, not that it was queued.
  const int status =
      amqp_basic_publish(impl_->state, 1, amqp_empty_bytes, broker::AmqpBytes(request.queue), 0, 0,
                         &properties, broker::AmqpBytes(request.body));
  if (status != AMQP_STATUS_OK) return Fail(std::string("publish: ") + amqp_error_string2(status));
  return {};
}

// Returns the next delivery, whichever request it answers. The deadline is fixed up front, so
// frames skipped on the way don't extend the wait. A timeout of zero fails at once without looking
// for a reply.
Result<RequestClient::Reply> RequestClient::NextReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("no reply in time", ErrorCode::Timeout);
    // Splits the rest into seconds and microseconds: 1500 ms left is 1500000 us, so 1 and 500000.
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(impl_->state);
    const auto got = amqp_consume_message(impl_->state, &envelope, &tv, 0);
    if (got.reply_type == AMQP_RESPONSE_NORMAL) {
      Reply reply;
      reply.body = broker::BytesText(envelope.message.body);
      const auto& p = envelope.message.properties;
      reply.propertyFlags = p._flags;
      if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
        reply.contentType = broker::BytesText(p.content_type);
      if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
        reply.correlationId = broker::BytesText(p.correlation_id);
      // Integers of all four widths are stored as int64, so a test needn't know which one the
      // sender chose. Other kinds of value leave no entry.
      if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
        for (int i = 0; i < p.headers.num_entries; ++i) {
          const amqp_table_entry_t& entry = p.headers.entries[i];
          const std::string key = broker::BytesText(entry.key);
          const amqp_field_value_t& value = entry.value;
          switch (value.kind) {
            case AMQP_FIELD_KIND_UTF8:
            case AMQP_FIELD_KIND_BYTES:
              reply.headers[key] = broker::BytesText(value.value.bytes);
              break;
            case AMQP_FIELD_KIND_I8:
              reply.headers[key] = std::int64_t{value.value.i8};
              break;
            case AMQP_FIELD_KIND_I16:
              reply.headers[key] = std::int64_t{value.value.i16};
              break;
            case AMQP_FIELD_KIND_I32:
              reply.headers[key] = std::int64_t{value.value.i32};
              break;
            case AMQP_FIELD_KIND_I64:
              reply.headers[key] = std::int64_t{value.value.i64};
              break;
            default:
              break;
          }
        }
      }
      // Frees the envelope's memory, so everything wanted from it has to be copied into reply
      // first.
      amqp_destroy_envelope(&envelope);
      return reply;
    }
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        got.library_error == AMQP_STATUS_TIMEOUT) {
      return Fail("no reply in time", ErrorCode::Timeout);
    }
    // The next frame isn't a delivery. The library leaves it queued, so it must be read here, or
    // the next round would stop at the same frame.
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        got.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(impl_->state, &frame) != AMQP_STATUS_OK) {
        return Fail("reading a frame failed");
      }
      continue;  // e.g. a close-ok of a side channel
    }
    return Fail("waiting for a reply: " + broker::ReplyText(got));
  }
}

// Sends with a fresh id, "call-1", then "call-2", and waits for the reply that carries it. If
// call-1 timed out and its reply arrives during call-2, that reply is discarded. The timeout
// covers the whole wait, however many replies are skipped.
Result<RequestClient::Reply> RequestClient::Call(const std::string& queue, const std::string& body,
                                                 std::chrono::milliseconds timeout) {
  const std::string id = fmt::format("call-{}", ++sequence_);
  QUORVEL_TRY(Send({queue, body, id, true}));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline left is negative; clamped to 0 it makes NextReply report the timeout.
    auto reply = NextReply(std::max(left, std::chrono::milliseconds(0)));
    if (!reply) return reply;
    if (reply->correlationId == id) return reply;  // older replies (duplicates) are skipped
  }
}

Result<QueueCounts> RequestClient::Inspect(const std::string& queue) {
  auto number = impl_->SideChannel();
  if (!number) return Fail(number.error());
  // The passive flag (the 1) asks about the queue without creating it. If it doesn't exist the
  // broker closes the channel with 404, which Failed turns into NotFound.
  const auto* ok = amqp_queue_declare(impl_->state, *number, broker::AmqpBytes(queue), 1, 0, 0, 0,
                                      amqp_empty_table);
  if (ok == nullptr) {
    return Fail(impl_->Failed(*number, amqp_get_rpc_reply(impl_->state), "inspect").error());
  }
  // ok points into the library's memory, so the counts are copied before the connection is used
  // again.
  QueueCounts counts{ok->message_count, ok->consumer_count};
  amqp_channel_close(impl_->state, *number, AMQP_REPLY_SUCCESS);
  return counts;
}

// Names the classic type outright, so the broker's default queue type plays no part. The queue is
// neither exclusive nor auto-deleted and outlives this client. Declaring an existing queue with
// other properties is refused and comes back as Unknown.
Status RequestClient::Declare(const std::string& queue, bool durable) {
  auto number = impl_->SideChannel();
  if (!number) return Fail(number.error());
  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  const amqp_table_t arguments{1, &type};
  if (amqp_queue_declare(impl_->state, *number, broker::AmqpBytes(queue), 0, durable, 0, 0,
                         arguments) == nullptr) {
    return impl_->Failed(*number, amqp_get_rpc_reply(impl_->state), "declare");
  }
  amqp_channel_close(impl_->state, *number, AMQP_REPLY_SUCCESS);
  return {};
}

Status RequestClient::Delete(const std::string& queue) {
  auto number = impl_->SideChannel();
  if (!number) return Fail(number.error());
  // Both conditions, if-unused and if-empty, are off: the queue goes even with consumers or
  // messages on it.
  if (amqp_queue_delete(impl_->state, *number, broker::AmqpBytes(queue), 0, 0) == nullptr) {
    return impl_->Failed(*number, amqp_get_rpc_reply(impl_->state), "delete");
  }
  amqp_channel_close(impl_->state, *number, AMQP_REPLY_SUCCESS);
  return {};
}

// Registers as the queue's exclusive consumer, which the broker refuses if the queue already has
// one. On success the channel is left open on purpose, since closing it would end the consumer.
Status RequestClient::HoldExclusive(const std::string& queue) {
  auto number = impl_->SideChannel();
  if (!number) return Fail(number.error());
  if (amqp_basic_consume(impl_->state, *number, broker::AmqpBytes(queue), amqp_empty_bytes, 0, 0, 1,
                         amqp_empty_table) == nullptr) {
    return impl_->Failed(*number, amqp_get_rpc_reply(impl_->state), "exclusive consume");
  }
  heldChannel_ = *number;
  return {};
}

Status RequestClient::ReleaseExclusive() {
  // 0 can mark "nothing held" because side channels start at 2.
  if (heldChannel_ == 0) return Fail("nothing held");
  // Closing the channel cancels the consumer and puts its unacknowledged messages back in the
  // queue. The mark is cleared before the result is checked, so a second call says "nothing held"
  // even after a failed close.
  const auto reply = amqp_channel_close(impl_->state, heldChannel_, AMQP_REPLY_SUCCESS);
  heldChannel_ = 0;
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Fail("release: " + broker::ReplyText(reply));
  return {};
}

}  // namespace quorvel::test
