// A small USB client for the emulator's tests, run as a separate process:
//   usb_probe print VID:PID HEX   one write to the device's first OUT endpoint
// Exits 0 on success, 1 with the error on standard error.

#include <cstdio>
#include <string>

#include "usb/testing.hpp"
#include "usb/usb.hpp"
#include "usbemu/usbemu.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "usb_probe: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4 || std::string(argv[1]) != "print")
    return fail("usage: usb_probe print VID:PID HEX");
  const std::string ids = argv[2];
  auto bytes = usbemu::FromHex(argv[3]);
  if (!bytes || ids.size() != 9) return fail("bad arguments");
  const auto vid = static_cast<uint16_t>(std::stoi(ids.substr(0, 4), nullptr, 16));
  const auto pid = static_cast<uint16_t>(std::stoi(ids.substr(5), nullptr, 16));

  auto context = usb::Context::Open();
  if (!context) return fail(context.error().Text());
  auto device = usb::OpenByIds(**context, vid, pid);
  if (!device) return fail(device.error().Text());
  if (!*device) return fail("no device " + ids);
  auto config = (*device)->HoldConfiguration(1);
  if (!config) return fail(config.error().Text());
  auto interface = config->ClaimDefaultInterface();
  if (!interface) return fail(interface.error().Text());
  for (const usb::EndpointInfo& e : interface->Endpoints()) {
    if (e.direction != usb::Direction::Out) continue;
    auto out = interface->Out(e.number);
    if (!out) return fail(out.error().Text());
    auto n = out->Write(*bytes, std::chrono::seconds(2));
    if (!n) return fail(n.error().Text());
    return 0;
  }
  return fail("no OUT endpoint");
}
