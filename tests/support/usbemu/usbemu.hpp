#pragma once
// Emulated USB devices for tests, on umockdev: the code under test talks to them through the real
// libusb (usbfs ioctls answered here), in this process or in a child process started after the
// testbed exists. The process that makes the testbed must run under the umockdev preload.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace quorvel::usbemu {

inline constexpr uint8_t kBulk = 0x02;
inline constexpr uint8_t kInterrupt = 0x03;

struct EndpointSpec {
  uint8_t address = 0;  // bit 7 set for IN
  uint8_t attributes = kBulk;
  uint16_t maxPacketSize = 64;
};

// How an ESC/POS device answers DLE EOT: at once, `delay` late (after requests that came
// meanwhile, each its own delay after its request) or never; with `stray`, that byte (not a
// status byte) comes on the IN endpoint at once, before the answer.
struct RealtimeAnswering {
  std::chrono::milliseconds delay{0};
  bool never = false;
  std::optional<uint8_t> stray;
};

// A drawer on an ESC/POS printer's kick connector. The printer drives it on DLE DC4 1 m t (real
// time: also while it is offline) and on ESC p m t1 t2 (in the print stream: not while it is
// offline, for paper end or an open cover, DLE EOT 1 bit 0x08). Each comes as an OUT transfer of
// exactly its five bytes, is recorded as a pulse apart from the writes (Testbed::Pulses) and
// never lands on paper. Its switch shows in DLE EOT 1 bit 0x04 (pin 3 high).
struct KickConnector {
  bool open = false;  // the drawer's switch: the test opens and closes it
  // The first this many pulses the printer executes leave the drawer shut (a sticking latch).
  int shutPulses = 0;
  bool openHigh = false;  // pin 3 reads high when the drawer is open (else when it is shut)
  bool ignoresRealtimePulse = false;  // an older model: DLE DC4 does nothing
};

// A pulse command the printer took, where it came among the writes.
struct KickPulseTaken {
  std::vector<uint8_t> bytes;
  size_t writesBefore = 0;   // the OUT transfers recorded before it
  bool insideWrite = false;  // it came while a transfer of whole packets was still open (a job)
  bool executed = false;     // the printer drove the solenoid
};

// One alternate setting of one interface, as its interface descriptor and endpoints.
struct InterfaceSpec {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0xff;  // 0x07 printer, 0xff vendor-specific
  uint8_t subClass = 0;
  uint8_t protocol = 0;  // printer class: 1 unidirectional, 2 bidirectional, 3 1284.4, 4 IPP
  std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  std::string manufacturer;  // empty: string index 0
  std::string product;       // empty: string index 0
  // A device of one interface with one setting: interface 0's class and endpoints. Used only
  // while `interfaces` is empty.
  uint8_t interfaceClass = 0xff;
  std::vector<EndpointSpec> endpoints;
  // The whole configuration: every setting of every interface, interfaces in any order of
  // numbers (the descriptors keep that order, each interface's settings together). Setting 0 of
  // each is active until the host selects another (SET_INTERFACE); a transfer on an endpoint of no
  // active setting fails as on usbfs (ENOENT).
  std::vector<InterfaceSpec> interfaces;
  // What an IN endpoint answers when nothing is queued for it; without an entry a read waits
  // until something is queued (or the reader gives up).
  std::map<uint8_t, std::vector<uint8_t>> standingAnswers;
  // The first this many bulk or interrupt transfers end with a stall (a printer that balks once),
  // in any mode; later ones are treated as the mode says.
  int stalls = 0;
  // A slow printer: the OUT bytes it takes per second (0: at once). A transfer completes when
  // the device has taken it all, after what it was given before; one the host cancels keeps the
  // whole packets taken by then.
  int64_t rate = 0;
  // A printer-class interface's answer to GET_PORT_STATUS (0x18 ready, 0x20 out of paper, 0x00
  // error); none: the request stalls (a printer that does not support it).
  // Answered only on an interface whose active setting has class 7, named by its plain number
  // in wIndex (anything else stalls).
  std::optional<uint8_t> portStatus;
  // An ESC/POS printer's answers to DLE EOT 1 to 4, given on the first IN endpoint of the setting
  // the request came in on; none: the request is printed like any other bytes.
  std::optional<std::array<uint8_t, 4>> realtimeStatus;
  RealtimeAnswering realtimeAnswering;
  // A drawer on the kick connector; none: pulse commands are bytes like any other.
  std::optional<KickConnector> kick;
  // Faults of a device the host cannot use (see Testbed::SetOpenable, SetStringsStall):
  bool unopenable = false;    // its node cannot be opened, by root neither
  bool stallStrings = false;  // every string descriptor request stalls
  // Unplugged at its first string descriptor request: a device pulled while the host adds it.
  bool vanishOnStrings = false;
};

// Epson TM receipt printer 04b8:0202: bulk OUT 0x01 and bulk IN 0x82.
DeviceSpec ReceiptPrinter();
// Zebra label printer 0a5f:011c: bulk OUT 0x01 and bulk IN 0x81.
DeviceSpec LabelPrinter();
// Cash drawer 06e5:0001: interrupt OUT 0x02 and interrupt IN 0x81 (8-byte packets), answering
// 00 (closed) until told otherwise.
DeviceSpec CashDrawer();
// The drawer with a second interrupt IN endpoint 0x83; both answer nothing until told.
DeviceSpec CashDrawerTwoIn();
// The receipt printer's ids with only a bulk IN endpoint 0x81.
DeviceSpec InOnlyPrinter();

// Every setting of every interface the device shows: `interfaces`, or interface 0 of
// `interfaceClass` and `endpoints`.
std::vector<InterfaceSpec> InterfacesOf(const DeviceSpec& spec);

// Printers as shops have them, from the descriptors their makers and users publish (sources in
// shapes.cpp), by kind name (see SpecForKind in control.hpp).
struct Shape {
  std::string kind;
  std::string source;  // where the descriptor set comes from
  DeviceSpec spec;
};
const std::vector<Shape>& Shapes();

// How a device treats bulk and interrupt transfers.
enum class Mode {
  Normal,
  Stall,  // every transfer ends with a stall
  Hang,   // transfers never complete (until the host cancels them)
};

struct PluggedDevice {
  int id = 0;  // the device number on the bus; never reused within a testbed
  uint8_t busNumber = 0;
  uint8_t deviceAddress = 0;
  std::string syspath;
};

class Testbed {
 public:
  // Fails unless the process runs under the umockdev preload. Sets UMOCKDEV_DIR for this process
  // and the children it starts.
  [[nodiscard]] static Result<std::unique_ptr<Testbed>> Create();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Plugs a device in under a fresh device number; libusb sees it at its next enumeration.
  [[nodiscard]] Result<PluggedDevice> Plug(const DeviceSpec& spec);
  // Unplugs: transfers in flight end as "device gone", later calls fail with ENODEV.
  [[nodiscard]] Status Unplug(int id);

  // Every OUT transfer the device took, in order, one entry per transfer as the device sees it:
  // a transfer ends with a short or zero-length packet, so consecutive urbs of whole packets
  // make one entry.
  std::vector<std::vector<uint8_t>> Writes(int id) const;
  // The same, of one OUT endpoint only (a composite device takes writes on several).
  std::vector<std::vector<uint8_t>> WritesTo(int id, uint8_t endpoint) const;
  // One answer for the next read of an IN endpoint; answers queue up in order.
  Status QueueAnswer(int id, uint8_t endpoint, std::vector<uint8_t> bytes);
  // The answer an IN endpoint gives whenever nothing is queued.
  Status SetStandingAnswer(int id, uint8_t endpoint, std::vector<uint8_t> bytes);
  Status SetMode(int id, Mode mode);
  // What the device answers to GET_PORT_STATUS from now; none: the request stalls.
  Status SetPortStatus(int id, std::optional<uint8_t> status);
  // What an ESC/POS device answers to DLE EOT 1 to 4 from now.
  Status SetRealtimeStatus(int id, std::array<uint8_t, 4> answers);
  // How the device answers DLE EOT from now (late, never, with a stray byte).
  Status SetRealtimeAnswering(int id, RealtimeAnswering answering);
  // How many DLE EOT requests the device took (they are not recorded as writes), answered or
  // not.
  int RealtimeRequests(int id) const;
  // The kick connector's drawer from now (the switch, shut pulses, polarity, DLE DC4).
  Status SetKickConnector(int id, KickConnector kick);
  // Opens or shuts the drawer on the kick connector (a cashier's hand).
  Status SetDrawerSwitch(int id, bool open);
  // The pulse commands the device took, in order.
  std::vector<KickPulseTaken> Pulses(int id) const;
  // OUT bytes per second the device takes from now (0: at once).
  Status SetRate(int id, int64_t bytesPerSecond);
  // The device's next `count` bulk or interrupt transfers end with a stall. An endpoint that
  // stalled stays halted (every transfer on it stalls) until the host clears the halt, sets an
  // interface or configuration, or resets the device.
  Status StallNext(int id, int count);
  // A slow device done at last: OUT transfers held in hang mode complete, recorded as writes,
  // and the device is back in normal mode.
  Status FinishWrites(int id);

  // false: the device's node cannot be opened (a node left root-only by a udev race; refused
  // to root as well, as a directory in its place); true: as plugged.
  Status SetOpenable(int id, bool openable);
  // Whether the device's string descriptor requests stall.
  Status SetStringsStall(int id, bool stall);

  std::vector<PluggedDevice> Devices() const;  // plugged now, in plugging order
  std::string RootDir() const;

 private:
  Testbed();
  struct State;
  std::unique_ptr<State> state_;
};

// "1b40", lower case; an empty input gives "".
std::string ToHex(const std::vector<uint8_t>& bytes);
// Two hex digits per byte, either case; nullopt-like failure as an error.
Result<std::vector<uint8_t>> FromHex(const std::string& text);

}  // namespace quorvel::usbemu
