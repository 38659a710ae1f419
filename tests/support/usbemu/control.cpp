#include "usbemu/control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace quorvel::usbemu {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> result;
  for (std::string w; in >> w;)
    result.push_back(w);
  return result;
}

Result<long> number(const std::string& text, int base) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("not a number: " + text);
  return value;
}

// "-" stands for no bytes.
Result<std::vector<uint8_t>> bytesArg(const std::string& text) {
  if (text == "-") return std::vector<uint8_t>{};
  return FromHex(text);
}

Result<Mode> modeArg(const std::string& text) {
  if (text == "normal") return Mode::Normal;
  if (text == "stall") return Mode::Stall;
  if (text == "hang") return Mode::Hang;
  return Fail("unknown mode " + text + " (normal, stall, hang)");
}

// "82b512": an endpoint's address (hex), b(ulk) or i(nterrupt), its packet size.
Result<EndpointSpec> endpointArg(const std::string& text) {
  const auto kind = text.find_first_of("bi", 1);
  if (kind == std::string::npos) return Fail("bad endpoint " + text + " (as 82b512)");
  auto address = number(text.substr(0, kind), 16);
  auto size = number(text.substr(kind + 1), 10);
  if (!address || !size || *address > 0xff || *size > 1024) return Fail("bad endpoint " + text);
  return EndpointSpec{static_cast<uint8_t>(*address), text[kind] == 'b' ? kBulk : kInterrupt,
                      static_cast<uint16_t>(*size)};
}

// "1.0:07/01/02:03b512,84b512": interface 1, setting 0, class/subclass/protocol (hex), and
// its endpoints (none after the second colon: a setting without endpoints).
Result<InterfaceSpec> interfaceArg(const std::string& text) {
  const std::string bad = "bad interface " + text + " (as 1.0:07/01/02:03b512,84b512)";
  const auto colon = text.find(':');
  const auto second = colon == std::string::npos ? colon : text.find(':', colon + 1);
  if (second == std::string::npos) return Fail(bad);
  InterfaceSpec i;
  const std::string place = text.substr(0, colon);
  const auto dot = place.find('.');
  auto ifnum = number(place.substr(0, dot), 10);
  auto alternate = dot == std::string::npos ? Result<long>(0L) : number(place.substr(dot + 1), 10);
  const std::string cls = text.substr(colon + 1, second - colon - 1);
  if (!ifnum || !alternate || cls.size() != 8 || cls[2] != '/' || cls[5] != '/') return Fail(bad);
  auto c = number(cls.substr(0, 2), 16);
  auto sub = number(cls.substr(3, 2), 16);
  auto proto = number(cls.substr(6, 2), 16);
  if (!c || !sub || !proto) return Fail(bad);
  i.number = static_cast<uint8_t>(*ifnum);
  i.alternate = static_cast<uint8_t>(*alternate);
  i.interfaceClass = static_cast<uint8_t>(*c);
  i.subClass = static_cast<uint8_t>(*sub);
  i.protocol = static_cast<uint8_t>(*proto);
  std::string rest = text.substr(second + 1);
  for (size_t start = 0; start < rest.size();) {
    const auto comma = std::min(rest.find(',', start), rest.size());
    auto endpoint = endpointArg(rest.substr(start, comma - start));
    if (!endpoint) return Fail(endpoint.error());
    i.endpoints.push_back(*endpoint);
    start = comma + 1;
  }
  return i;
}

Result<std::string> plug(Testbed& bed, const std::vector<std::string>& w) {
  if (w.size() < 2) {
    return Fail(
        "usage: plug <kind> [vid:pid] [class=<n>] [if=<n.alt:cc/ss/pp:endpoints>]... "
        "[stalls=<n>] [rate=<n>] [unopenable] [strings=stall] [vanish]");
  }
  auto spec = SpecForKind(w[1]);
  if (!spec) return Fail(spec.error());
  bool ownInterfaces = false;  // the first if= replaces the kind's interfaces
  for (size_t i = 2; i < w.size(); ++i) {
    if (w[i].rfind("if=", 0) == 0) {
      auto interface = interfaceArg(w[i].substr(3));
      if (!interface) return Fail(interface.error());
      if (!ownInterfaces) spec->interfaces.clear();
      ownInterfaces = true;
      spec->interfaces.push_back(*interface);
    } else if (w[i].rfind("class=", 0) == 0) {
      auto cls = number(w[i].substr(6), 10);
      if (!cls) return Fail(cls.error());
      spec->deviceClass = static_cast<uint8_t>(*cls);
    } else if (w[i] == "port=stall") {
      spec->portStatus.reset();
    } else if (w[i].rfind("port=", 0) == 0) {
      auto port = number(w[i].substr(5), 16);
      if (!port || *port < 0 || *port > 0xff) return Fail("bad port status " + w[i]);
      spec->portStatus = static_cast<uint8_t>(*port);
    } else if (w[i].rfind("rate=", 0) == 0) {
      auto rate = number(w[i].substr(5), 10);
      if (!rate || *rate < 0) return Fail("bad rate " + w[i]);
      spec->rate = *rate;
    } else if (w[i].rfind("stalls=", 0) == 0) {
      auto stalls = number(w[i].substr(7), 10);
      if (!stalls || *stalls < 0) return Fail("bad stall count " + w[i]);
      spec->stalls = static_cast<int>(*stalls);
    } else if (w[i] == "kick") {
      spec->kick = KickConnector{};
    } else if (w[i] == "unopenable") {
      spec->unopenable = true;
    } else if (w[i] == "strings=stall") {
      spec->stallStrings = true;
    } else if (w[i] == "vanish") {
      spec->vanishOnStrings = true;
    } else if (w[i].size() == 9 && w[i][4] == ':') {
      auto vid = number(w[i].substr(0, 4), 16);
      auto pid = number(w[i].substr(5), 16);
      if (!vid || !pid) return Fail("bad ids " + w[i]);
      spec->vendorId = static_cast<uint16_t>(*vid);
      spec->productId = static_cast<uint16_t>(*pid);
    } else {
      return Fail("unknown plug option " + w[i]);
    }
  }
  auto plugged = bed.Plug(*spec);
  if (!plugged) return Fail(plugged.error());
  return fmt::format("{} {} {}", plugged->id, plugged->busNumber, plugged->deviceAddress);
}

Result<std::string> run(Testbed& bed, const std::vector<std::string>& w, bool& quit) {
  const std::string& cmd = w[0];
  if (cmd == "quit") {
    quit = true;
    return std::string();
  }
  if (cmd == "plug") return plug(bed, w);
  if (cmd == "devices") {
    std::string list;
    for (const PluggedDevice& d : bed.Devices())
      list += fmt::format("{}{}", list.empty() ? "" : " ", d.id);
    return list;
  }
  if (w.size() < 2) return Fail(cmd + ": missing device id");
  auto id = number(w[1], 10);
  if (!id) return Fail(id.error());
  const int dev = static_cast<int>(*id);
  if (cmd == "unplug" && w.size() == 2) {
    QUORVEL_TRY(bed.Unplug(dev));
    return std::string();
  }
  if (cmd == "writes" && (w.size() == 2 || w.size() == 3)) {
    auto endpoint = w.size() == 3 ? number(w[2], 16) : Result<long>(-1L);
    if (!endpoint) return Fail(endpoint.error());
    auto writes =
        *endpoint < 0 ? bed.Writes(dev) : bed.WritesTo(dev, static_cast<uint8_t>(*endpoint));
    std::string reply = std::to_string(writes.size());
    for (const auto& t : writes)
      reply += " " + (t.empty() ? std::string("-") : ToHex(t));
    return reply;
  }
  if (cmd == "mode" && w.size() == 3) {
    auto mode = modeArg(w[2]);
    if (!mode) return Fail(mode.error());
    QUORVEL_TRY(bed.SetMode(dev, *mode));
    return std::string();
  }
  if (cmd == "stall" && w.size() == 3) {
    auto count = number(w[2], 10);
    if (!count || *count < 0) return Fail("bad stall count " + w[2]);
    QUORVEL_TRY(bed.StallNext(dev, static_cast<int>(*count)));
    return std::string();
  }
  if (cmd == "port" && w.size() == 3) {
    std::optional<uint8_t> status;
    if (w[2] != "stall") {
      auto value = number(w[2], 16);
      if (!value || *value < 0 || *value > 0xff) return Fail("bad port status " + w[2]);
      status = static_cast<uint8_t>(*value);
    }
    QUORVEL_TRY(bed.SetPortStatus(dev, status));
    return std::string();
  }
  if (cmd == "realtime" && w.size() == 3) {
    auto bytes = FromHex(w[2]);
    if (!bytes || bytes->size() != 4) return Fail("realtime needs four bytes of hex: " + w[2]);
    QUORVEL_TRY(bed.SetRealtimeStatus(dev, {(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]}));
    return std::string();
  }
  if (cmd == "requests" && w.size() == 2) return std::to_string(bed.RealtimeRequests(dev));
  if (cmd == "dleeot" && w.size() >= 3) {
    RealtimeAnswering answering;
    if (w[2] == "never") {
      answering.never = true;
    } else if (w[2].rfind("late=", 0) == 0) {
      auto ms = number(w[2].substr(5), 10);
      if (!ms || *ms < 0) return Fail("bad delay " + w[2]);
      answering.delay = std::chrono::milliseconds(*ms);
    } else if (w[2] != "at-once") {
      return Fail("dleeot needs at-once, late=MS or never: " + w[2]);
    }
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i].rfind("stray=", 0) != 0) return Fail("unknown dleeot option " + w[i]);
      auto stray = FromHex(w[i].substr(6));
      if (!stray || stray->size() != 1) return Fail("stray= needs one byte of hex: " + w[i]);
      answering.stray = (*stray)[0];
    }
    QUORVEL_TRY(bed.SetRealtimeAnswering(dev, answering));
    return std::string();
  }
  if (cmd == "kick" && w.size() >= 2) {
    KickConnector kick;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i].rfind("shut=", 0) == 0) {
        auto shut = number(w[i].substr(5), 10);
        if (!shut || *shut < 0) return Fail("bad shut count " + w[i]);
        kick.shutPulses = static_cast<int>(*shut);
      } else if (w[i] == "open=high" || w[i] == "open=low") {
        kick.openHigh = w[i] == "open=high";
      } else if (w[i] == "dc4=ignored") {
        kick.ignoresRealtimePulse = true;
      } else {
        return Fail("unknown kick option " + w[i] + " (shut=N, open=high|low, dc4=ignored)");
      }
    }
    QUORVEL_TRY(bed.SetKickConnector(dev, kick));
    return std::string();
  }
  if (cmd == "drawer" && w.size() == 3 && (w[2] == "open" || w[2] == "closed")) {
    QUORVEL_TRY(bed.SetDrawerSwitch(dev, w[2] == "open"));
    return std::string();
  }
  if (cmd == "pulses" && w.size() == 2) {
    const auto pulses = bed.Pulses(dev);
    std::string reply = std::to_string(pulses.size());
    for (const KickPulseTaken& p : pulses) {
      reply += fmt::format(" {}@{}{}{}", ToHex(p.bytes), p.writesBefore, p.insideWrite ? "+" : "",
                           p.executed ? "" : "*");
    }
    return reply;
  }
  if (cmd == "rate" && w.size() == 3) {
    auto rate = number(w[2], 10);
    if (!rate || *rate < 0) return Fail("bad rate " + w[2]);
    QUORVEL_TRY(bed.SetRate(dev, *rate));
    return std::string();
  }
  if (cmd == "openable" && w.size() == 3 && (w[2] == "yes" || w[2] == "no")) {
    QUORVEL_TRY(bed.SetOpenable(dev, w[2] == "yes"));
    return std::string();
  }
  if (cmd == "strings" && w.size() == 3 && (w[2] == "stall" || w[2] == "normal")) {
    QUORVEL_TRY(bed.SetStringsStall(dev, w[2] == "stall"));
    return std::string();
  }
  if (cmd == "finish" && w.size() == 2) {
    QUORVEL_TRY(bed.FinishWrites(dev));
    return std::string();
  }
  if ((cmd == "answer" || cmd == "standing") && w.size() == 4) {
    auto ep = number(w[2], 16);
    if (!ep) return Fail(ep.error());
    auto bytes = bytesArg(w[3]);
    if (!bytes) return Fail(bytes.error());
    auto endpoint = static_cast<uint8_t>(*ep);
    QUORVEL_TRY(cmd == "answer" ? bed.QueueAnswer(dev, endpoint, *bytes)
                                : bed.SetStandingAnswer(dev, endpoint, *bytes));
    return std::string();
  }
  if (cmd == "status" && w.size() == 3) {
    auto bytes = bytesArg(w[2]);
    if (!bytes) return Fail(bytes.error());
    QUORVEL_TRY(bed.SetStandingAnswer(dev, 0x81, *bytes));
    return std::string();
  }
  return Fail("unknown command or wrong arguments: " + cmd);
}

}  // namespace

Result<DeviceSpec> SpecForKind(std::string_view kind) {
  if (kind == "receipt-printer") return ReceiptPrinter();
  if (kind == "label-printer") return LabelPrinter();
  if (kind == "cash-drawer") return CashDrawer();
  if (kind == "cash-drawer-2in") return CashDrawerTwoIn();
  if (kind == "in-only-printer") return InOnlyPrinter();
  for (const Shape& shape : Shapes()) {
    if (shape.kind == kind) return shape.spec;
  }
  return Fail(fmt::format("unknown device kind {}", kind));
}

std::string RunControlCommand(Testbed& testbed, std::string_view line, bool& quit) {
  std::vector<std::string> w = words(line);
  if (w.empty()) return "error empty command";
  auto reply = run(testbed, w, quit);
  if (!reply) return "error " + reply.error().Text();
  return reply->empty() ? "ok" : "ok " + *reply;
}

Result<std::string> SendControl(const std::filesystem::path& controlDir, const std::string& line,
                                std::optional<std::chrono::milliseconds> timeout) {
  const std::string path = (controlDir / kControlSocketName).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("connecting to {}: {}", path, std::strerror(err)));
  }
  std::string out = line + "\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("sending to {}: {}", path, std::strerror(err)));
    }
    sent += static_cast<size_t>(n);
  }
  // One reply line per command, and we sent one command.
  std::string reply;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(1));
  for (;;) {
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{fd, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ::close(fd);
        return Fail(fmt::format("no reply within {} ms from {}", timeout->count(), path));
      }
    }
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.back() == '\n') break;
  }
  ::close(fd);
  if (reply.empty() || reply.back() != '\n') return Fail("no reply from " + path);
  reply.pop_back();
  return reply;
}

}  // namespace quorvel::usbemu
