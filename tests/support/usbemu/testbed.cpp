// The testbed and the usbfs ioctl handler of every emulated device. The handler runs on
// umockdev's worker thread and answers at once; the test thread only changes the state under
// the same lock. Urbs are kept per client (one per open file), since each handle reaps only its
// own.

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <umockdev.h>

#include "usbemu/descriptors.hpp"
#include "usbemu/usbemu.hpp"

namespace quorvel::usbemu {
namespace {

constexpr uint8_t kBus = 1;
constexpr size_t kSetupLength = 8;

struct Urb {
  UMockdevIoctlClient* client = nullptr;  // referenced while we hold the urb
  UMockdevIoctlData* data = nullptr;      // the urb itself, referenced
  UMockdevIoctlData* buffer = nullptr;    // its buffer (a child of data), referenced; may be null
  uint8_t endpoint = 0;
  // A slow printer's OUT urb: when the device began taking it, and when it has taken all.
  std::optional<std::chrono::steady_clock::time_point> started, due;

  usbdevfs_urb* Raw() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

void releaseUrb(Urb& urb) {
  if (urb.buffer != nullptr) g_object_unref(urb.buffer);
  g_object_unref(urb.data);
  g_object_unref(urb.client);
}

std::string gerrorText(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

struct EmulatedDevice {
  PluggedDevice info;
  std::string node;  // the node's path in the testbed
  // Unplugs the device from another thread (a device that pulls itself out while answering).
  std::function<void()> vanish;
  DeviceSpec spec;
  Mode mode = Mode::Normal;
  bool gone = false;
  UMockdevIoctlBase* handler = nullptr;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> writeEndpoints;  // the endpoint of each write
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> queued;
  std::vector<Urb> pending;  // submitted, not answerable yet
  std::deque<Urb> ready;     // answered, waiting to be reaped
  // Endpoints that stalled: each stays halted, stalling every transfer, until the host clears it
  // (CLEAR_HALT) or sets an interface or configuration or resets the device.
  std::set<uint8_t> halted;
  // A slow printer: OUT bytes per second it takes (0: at once), and when it has taken all it
  // was given so far.
  int64_t rate = 0;
  std::chrono::steady_clock::time_point busyUntil;
  // The last OUT urb ended on a full packet: the transfer it belongs to has not ended yet for the
  // device (no short packet, no zero-length packet), so the next urb continues it.
  bool transferOpen = false;
  int realtimeRequests = 0;  // DLE EOT requests taken
  std::vector<KickPulseTaken> pulses;
  int pulsesExecuted = 0;
  // DLE EOT answers on their way: due then, on that IN endpoint.
  struct LateAnswer {
    std::chrono::steady_clock::time_point due;
    uint8_t endpoint = 0;
    uint8_t byte = 0;
  };
  std::deque<LateAnswer> lateAnswers;
  // The active setting of each interface (SET_INTERFACE); 0 until the host selects another.
  std::map<uint8_t, uint8_t> activeSetting;
  std::vector<InterfaceSpec> interfaces;  // every setting, as in the descriptors
};

// One lock for every testbed of the process. The handler takes it before it touches a device,
// so whatever the test thread wrote before its last unlock is seen there (umockdev hands the
// call over inside GLib, where ThreadSanitizer cannot follow).
std::mutex& emulatorMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Testbed::State {
  UMockdevTestbed* testbed = nullptr;
  std::map<int, std::unique_ptr<EmulatedDevice>> devices;  // kept until the testbed goes
  std::vector<int> order;                                  // plugged now
  int nextDevnum = 2;                                      // 1 is the root hub's
  std::vector<std::thread> vanishing;  // unplugging devices that pulled themselves out

  EmulatedDevice* Find(int id) const {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }
};

namespace {

// The settings active now, one per interface.
std::vector<const InterfaceSpec*> activeSettings(const EmulatedDevice& dev) {
  std::vector<const InterfaceSpec*> active;
  for (const InterfaceSpec& i : dev.interfaces) {
    auto it = dev.activeSetting.find(i.number);
    if (i.alternate == (it == dev.activeSetting.end() ? 0 : it->second)) active.push_back(&i);
  }
  return active;
}

// The active setting that has `endpoint`; none: usbfs refuses a transfer on it.
const InterfaceSpec* settingWith(const EmulatedDevice& dev, uint8_t endpoint) {
  for (const InterfaceSpec* i : activeSettings(dev)) {
    for (const EndpointSpec& e : i->endpoints) {
      if (e.address == endpoint) return i;
    }
  }
  return nullptr;
}

// Where an ESC/POS device answers a real-time request that came in on `outEndpoint`: the first
// IN endpoint of the same setting; none when that setting has no way back (a unidirectional
// mode).
std::optional<uint8_t> realtimeAnswerEndpoint(const EmulatedDevice& dev, uint8_t outEndpoint) {
  const InterfaceSpec* setting = settingWith(dev, outEndpoint);
  if (setting == nullptr) return std::nullopt;
  for (const EndpointSpec& e : setting->endpoints) {
    if ((e.address & 0x80) != 0) return e.address;
  }
  return std::nullopt;
}

// Gives a pending IN urb its answer when one is there; false when it has to wait.
bool answerIn(EmulatedDevice& dev, Urb& urb) {
  std::vector<uint8_t> answer;
  auto queued = dev.queued.find(urb.endpoint);
  if (queued != dev.queued.end() && !queued->second.empty()) {
    answer = std::move(queued->second.front());
    queued->second.pop_front();
  } else if (auto standing = dev.spec.standingAnswers.find(urb.endpoint);
             standing != dev.spec.standingAnswers.end()) {
    answer = standing->second;
  } else {
    return false;
  }
  usbdevfs_urb* raw = urb.Raw();
  size_t n = std::min(answer.size(), static_cast<size_t>(std::max(raw->buffer_length, 0)));
  if (n > 0 && urb.buffer != nullptr) std::memcpy(urb.buffer->data, answer.data(), n);
  raw->actual_length = static_cast<int>(n);
  raw->status = 0;
  return true;
}

std::vector<uint8_t> stringDescriptor(const DeviceSpec& spec, uint8_t index, bool& known) {
  known = true;
  if (index == 0) return {4, 3, 0x09, 0x04};  // English (US) only
  const std::string* text = nullptr;
  if (index == kManufacturerIndex && !spec.manufacturer.empty()) text = &spec.manufacturer;
  if (index == kProductIndex && !spec.product.empty()) text = &spec.product;
  if (text == nullptr) {
    known = false;
    return {};
  }
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text->size()), 3};
  for (char c : *text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// A string request of a device that stalls them, or pulls itself out at the first one: true when
// the urb has its answer.
bool stringFault(EmulatedDevice& dev, Urb& urb) {
  if (dev.spec.vanishOnStrings && dev.vanish) {
    dev.gone = true;
    urb.Raw()->status = -ESHUTDOWN;
    dev.vanish();
    dev.vanish = nullptr;
    return true;
  }
  return dev.spec.stallStrings;  // the urb's status stays -EPIPE
}

// Answers a control urb at once: string and device descriptors; anything else stalls.
void answerControl(EmulatedDevice& dev, Urb& urb) {
  usbdevfs_urb* raw = urb.Raw();
  raw->actual_length = 0;
  raw->status = -EPIPE;
  if (urb.buffer == nullptr || raw->buffer_length < static_cast<int>(kSetupLength)) return;
  const uint8_t* setup = static_cast<const uint8_t*>(urb.buffer->data);
  const uint8_t request = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  if (setup[0] == 0xA1 && request == 0x01) {  // the printer class's GET_PORT_STATUS
    // wIndex is the plain interface number; only a printer-class setting knows the request.
    const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    bool printer = false;
    for (const InterfaceSpec* i : activeSettings(dev)) {
      printer = printer || (i->number == index && i->interfaceClass == 0x07);
    }
    if (!printer || !dev.spec.portStatus || length < 1) return;  // stalls
    if (raw->buffer_length < static_cast<int>(kSetupLength) + 1) return;
    static_cast<uint8_t*>(urb.buffer->data)[kSetupLength] = *dev.spec.portStatus;
    raw->actual_length = 1;
    raw->status = 0;
    return;
  }
  if (request != 0x06) return;  // GET_DESCRIPTOR
  std::vector<uint8_t> answer;
  bool known = true;
  switch (value >> 8) {
    case 1:
      answer = DeviceDescriptorBytes(dev.spec);
      break;
    case 3:
      if (stringFault(dev, urb)) return;
      answer = stringDescriptor(dev.spec, static_cast<uint8_t>(value & 0xff), known);
      break;
    default:
      known = false;
  }
  if (!known) return;
  size_t room = static_cast<size_t>(raw->buffer_length) - kSetupLength;
  size_t n = std::min({answer.size(), static_cast<size_t>(length), room});
  std::memcpy(static_cast<uint8_t*>(urb.buffer->data) + kSetupLength, answer.data(), n);
  raw->actual_length = static_cast<int>(n);
  raw->status = 0;
}

void answerWaiting(EmulatedDevice& dev, uint8_t endpoint);

// DLE DC4 1 m t or ESC p m t1 t2, as a transfer of its own.
bool isKickPulse(const void* data, int length) {
  const auto* b = static_cast<const uint8_t*>(data);
  if (length != 5) return false;
  return (b[0] == 0x10 && b[1] == 0x14 && b[2] == 0x01) || (b[0] == 0x1B && b[1] == 0x70);
}

// DLE EOT n, n from 1 to 4.
bool isRealtimeStatusRequest(const void* data) {
  const auto* b = static_cast<const uint8_t*>(data);
  return b[0] == 0x10 && b[1] == 0x04 && b[2] >= 1 && b[2] <= 4;
}

uint16_t maxPacketOf(const EmulatedDevice& dev, uint8_t endpoint) {
  if (const InterfaceSpec* setting = settingWith(dev, endpoint)) {
    for (const EndpointSpec& e : setting->endpoints) {
      if (e.address == endpoint) return e.maxPacketSize;
    }
  }
  return 64;
}

// Records `length` bytes of an OUT urb as the device sees them: a transfer ends with a short
// or zero-length packet, so urbs of whole packets (a job sent in chunks, or libusb's own split)
// run on into one write.
void record(EmulatedDevice& dev, const Urb& urb, size_t length) {
  const auto* bytes =
      urb.buffer != nullptr ? static_cast<const uint8_t*>(urb.buffer->data) : nullptr;
  const uint8_t* end = bytes + (bytes != nullptr ? length : 0);
  const bool continued = (urb.Raw()->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
  if ((continued || dev.transferOpen) && !dev.writes.empty() &&
      dev.writeEndpoints.back() == urb.endpoint) {
    dev.writes.back().insert(dev.writes.back().end(), bytes, end);
  } else {
    dev.writes.emplace_back(bytes, end);
    dev.writeEndpoints.push_back(urb.endpoint);
  }
  const uint16_t packet = maxPacketOf(dev, urb.endpoint);
  dev.transferOpen = length > 0 && packet > 0 && length % packet == 0;
}

void answerWaiting(EmulatedDevice& dev, uint8_t endpoint);

// A slow printer's urbs that it has taken by now complete, and late DLE EOT answers that are
// due come.
void completeDue(EmulatedDevice& dev) {
  const auto now = std::chrono::steady_clock::now();
  while (!dev.lateAnswers.empty() && dev.lateAnswers.front().due <= now) {
    const EmulatedDevice::LateAnswer late = dev.lateAnswers.front();
    dev.lateAnswers.pop_front();
    dev.queued[late.endpoint].push_back({late.byte});
    answerWaiting(dev, late.endpoint);
  }
  for (auto it = dev.pending.begin(); it != dev.pending.end();) {
    if (!it->due || *it->due > now) {
      ++it;
      continue;
    }
    usbdevfs_urb* raw = it->Raw();
    record(dev, *it, static_cast<size_t>(raw->buffer_length));
    raw->actual_length = raw->buffer_length;
    raw->status = 0;
    dev.ready.push_back(*it);
    it = dev.pending.erase(it);
  }
}

void submit(EmulatedDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (data == nullptr) {
    if (error != nullptr) g_error_free(error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  Urb urb;
  urb.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  urb.data = data;
  usbdevfs_urb* raw = urb.Raw();
  urb.endpoint = raw->endpoint;
  if (raw->buffer_length > 0) {
    urb.buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(raw->buffer_length), &error);
    if (error != nullptr) g_error_free(error);
    raw = urb.Raw();
  }

  if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
    answerControl(dev, urb);
    dev.ready.push_back(urb);
  } else if (raw->type != USBDEVFS_URB_TYPE_BULK && raw->type != USBDEVFS_URB_TYPE_INTERRUPT) {
    releaseUrb(urb);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  } else if (settingWith(dev, urb.endpoint) == nullptr) {
    // As usbfs: the endpoint belongs to no active setting (another setting's, or none).
    releaseUrb(urb);
    umockdev_ioctl_client_complete(client, -1, ENOENT);
    return;
  } else if (dev.spec.stalls > 0 || dev.mode == Mode::Stall || dev.halted.count(urb.endpoint) > 0) {
    if (dev.spec.stalls > 0 && dev.halted.count(urb.endpoint) == 0) --dev.spec.stalls;
    dev.halted.insert(urb.endpoint);
    raw->status = -EPIPE;
    raw->actual_length = 0;
    dev.ready.push_back(urb);
  } else if (dev.mode == Mode::Hang) {
    dev.pending.push_back(urb);
  } else if ((urb.endpoint & 0x80) == 0 && dev.spec.kick && urb.buffer != nullptr &&
             isKickPulse(urb.buffer->data, raw->buffer_length)) {
    // A pulse on the kick connector: recorded apart, never on paper.
    const auto* b = static_cast<const uint8_t*>(urb.buffer->data);
    KickConnector& kick = *dev.spec.kick;
    const bool realtime = b[0] == 0x10;
    const bool offline = dev.spec.realtimeStatus && ((*dev.spec.realtimeStatus)[0] & 0x08) != 0;
    const bool executed = realtime ? !kick.ignoresRealtimePulse : !offline;
    dev.pulses.push_back(
        {std::vector<uint8_t>(b, b + 5), dev.writes.size(), dev.transferOpen, executed});
    if (executed && ++dev.pulsesExecuted > kick.shutPulses) kick.open = true;
    raw->actual_length = raw->buffer_length;
    raw->status = 0;
    dev.ready.push_back(urb);
  } else if ((urb.endpoint & 0x80) == 0 && dev.spec.realtimeStatus && raw->buffer_length == 3 &&
             urb.buffer != nullptr && isRealtimeStatusRequest(urb.buffer->data)) {
    // A real-time status request: answered at once on the IN endpoint, outside the print
    // stream, so it is not recorded as a write.
    const uint8_t n = static_cast<const uint8_t*>(urb.buffer->data)[2];
    ++dev.realtimeRequests;
    const RealtimeAnswering& answering = dev.spec.realtimeAnswering;
    if (auto in = realtimeAnswerEndpoint(dev, urb.endpoint)) {
      if (answering.stray) dev.queued[*in].push_back({*answering.stray});
      uint8_t answer = (*dev.spec.realtimeStatus)[n - 1];
      if (n == 1 && dev.spec.kick) {
        const bool high = dev.spec.kick->open == dev.spec.kick->openHigh;
        answer = static_cast<uint8_t>((answer & ~0x04) | (high ? 0x04 : 0x00));
      }
      if (!answering.never && answering.delay.count() > 0) {
        dev.lateAnswers.push_back(
            {std::chrono::steady_clock::now() + answering.delay, *in, answer});
      } else if (!answering.never) {
        dev.queued[*in].push_back({answer});
      }
      answerWaiting(dev, *in);
    }
    raw->actual_length = raw->buffer_length;
    raw->status = 0;
    dev.ready.push_back(urb);
  } else if ((urb.endpoint & 0x80) == 0 && dev.rate > 0) {
    // Taken at the device's pace, after what it was given before.
    const auto now = std::chrono::steady_clock::now();
    const auto start = std::max(now, dev.busyUntil);
    const auto takes = std::chrono::microseconds(
        static_cast<int64_t>(std::max(raw->buffer_length, 0)) * 1'000'000 / dev.rate);
    urb.started = start;
    urb.due = start + takes;
    dev.busyUntil = *urb.due;
    dev.pending.push_back(urb);
  } else if ((urb.endpoint & 0x80) == 0) {
    record(dev, urb, static_cast<size_t>(std::max(raw->buffer_length, 0)));
    raw->actual_length = raw->buffer_length;
    raw->status = 0;
    dev.ready.push_back(urb);
  } else if (answerIn(dev, urb)) {
    dev.ready.push_back(urb);
  } else {
    dev.pending.push_back(urb);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

void reap(EmulatedDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  auto it = std::find_if(dev.ready.begin(), dev.ready.end(),
                         [&](const Urb& u) { return u.client == client; });
  if (it == dev.ready.end()) {
    umockdev_ioctl_client_complete(client, -1, dev.gone ? ENODEV : EAGAIN);
    return;
  }
  Urb urb = *it;
  dev.ready.erase(it);
  GError* error = nullptr;
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  if (slot == nullptr) {
    if (error != nullptr) g_error_free(error);
    releaseUrb(urb);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
  // The slot now holds the urb; it is written back to the client when the ioctl completes.
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  releaseUrb(urb);
}

void discard(EmulatedDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto address = *reinterpret_cast<const gulong*>(arg->data);
  auto it = std::find_if(dev.pending.begin(), dev.pending.end(), [&](const Urb& u) {
    return u.client == client && u.data->client_addr == address;
  });
  if (it == dev.pending.end()) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);  // already done: nothing to cancel
    return;
  }
  Urb urb = *it;
  dev.pending.erase(it);
  urb.Raw()->status = -ENOENT;
  urb.Raw()->actual_length = 0;
  if (urb.started) {
    // A slow printer keeps the whole packets it took before the host gave up.
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now > *urb.started ? now - *urb.started : std::chrono::nanoseconds(0);
    const int64_t packet = std::max<int64_t>(maxPacketOf(dev, urb.endpoint), 1);
    int64_t taken = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                    dev.rate / 1'000'000;
    taken = std::min<int64_t>(taken, urb.Raw()->buffer_length) / packet * packet;
    if (taken > 0) record(dev, urb, static_cast<size_t>(taken));
    urb.Raw()->actual_length = static_cast<int>(taken);
    dev.busyUntil = now;
  }
  dev.ready.push_back(urb);
  umockdev_ioctl_client_complete(client, 0, 0);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  std::lock_guard lock(emulatorMutex());
  auto& dev = *static_cast<EmulatedDevice*>(userData);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
    completeDue(dev);
    reap(dev, client, arg);
    return TRUE;
  }
  if (dev.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      GError* error = nullptr;
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &error);
      if (caps == nullptr) {
        if (error != nullptr) g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_SCATTER_GATHER |
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(caps);
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      submit(dev, client, arg);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      discard(dev, client, arg);
      return TRUE;
    case USBDEVFS_CLEAR_HALT: {
      GError* error = nullptr;
      UMockdevIoctlData* ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &error);
      if (ep == nullptr) {
        if (error != nullptr) g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      dev.halted.erase(static_cast<uint8_t>(*reinterpret_cast<const unsigned int*>(ep->data)));
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(ep);
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE: {
      GError* error = nullptr;
      UMockdevIoctlData* set =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), &error);
      if (set == nullptr) {
        if (error != nullptr) g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      const auto* which = reinterpret_cast<const usbdevfs_setinterface*>(set->data);
      bool known = false;
      for (const InterfaceSpec& i : dev.interfaces) {
        known = known || (i.number == which->interface && i.alternate == which->altsetting);
      }
      if (known) {
        dev.activeSetting[static_cast<uint8_t>(which->interface)] =
            static_cast<uint8_t>(which->altsetting);
        dev.halted.clear();  // every endpoint starts afresh
      }
      umockdev_ioctl_client_complete(client, known ? 0 : -1, known ? 0 : EINVAL);
      g_object_unref(set);
      return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION:
      dev.activeSetting.clear();
      dev.halted.clear();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_RESET:
      dev.halted.clear();  // the kernel puts the settings back as they were
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_IOCTL:
    case USBDEVFS_GETDRIVER:
      umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
      return TRUE;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
}

}  // namespace

Testbed::Testbed() : state_(std::make_unique<State>()) {}

Testbed::~Testbed() {
  for (std::thread& thread : state_->vanishing)
    thread.join();
  {
    std::lock_guard lock(emulatorMutex());
    for (auto& [id, dev] : state_->devices) {
      for (Urb& urb : dev->pending)
        releaseUrb(urb);
      for (Urb& urb : dev->ready)
        releaseUrb(urb);
      dev->pending.clear();
      dev->ready.clear();
      g_object_unref(dev->handler);  // the testbed keeps its own reference until it goes
    }
  }
  g_object_unref(state_->testbed);  // stops the worker thread and removes the directory
}

Result<std::unique_ptr<Testbed>> Testbed::Create() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
    return Fail("the USB emulator needs LD_PRELOAD=libumockdev-preload.so.0 (or umockdev-wrapper)");
  }
  std::unique_ptr<Testbed> bed(new Testbed());
  bed->state_->testbed = umockdev_testbed_new();
  if (bed->state_->testbed == nullptr) return Fail("could not create the umockdev testbed");
  return bed;
}

Result<PluggedDevice> Testbed::Plug(const DeviceSpec& spec) {
  auto dev = std::make_unique<EmulatedDevice>();
  dev->spec = spec;
  dev->rate = spec.rate;
  dev->interfaces = InterfacesOf(spec);
  {
    std::lock_guard lock(emulatorMutex());
    dev->info.id = state_->nextDevnum++;
  }
  const int devnum = dev->info.id;
  dev->info.busNumber = kBus;
  dev->info.deviceAddress = static_cast<uint8_t>(devnum);
  const std::string devpath = fmt::format("/devices/usb{}/{}-{}", kBus, kBus, devnum);
  dev->info.syspath = "/sys" + devpath;
  const std::string node = fmt::format("bus/usb/{:03d}/{:03d}", kBus, devnum);

  // The handler goes first: the device may be opened as soon as it is announced. The device is
  // complete and stored before umockdev can call the handler with it.
  dev->handler = umockdev_ioctl_base_new();
  UMockdevIoctlBase* handler = dev->handler;
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), dev.get());
  dev->node = RootDir() + "/dev/" + node;
  dev->vanish = [state = state_.get(), devnum, syspath = dev->info.syspath] {
    // Under the emulator's lock, on umockdev's worker: the removal has to wait for neither.
    std::erase(state->order, devnum);
    state->vanishing.emplace_back([testbed = state->testbed, syspath] {
      umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
      umockdev_testbed_remove_device(testbed, syspath.c_str());
    });
  };
  PluggedDevice info = dev->info;
  {
    std::lock_guard lock(emulatorMutex());
    state_->devices.emplace(devnum, std::move(dev));
  }
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(state_->testbed, ("/dev/" + node).c_str(), handler, &error)) {
    return Fail("attaching the ioctl handler: " + gerrorText(error));
  }

  const std::string record = fmt::format(
      "P: {}\n"
      "N: {}\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=/dev/{}\n"
      "E: BUSNUM={:03d}\n"
      "E: DEVNUM={:03d}\n"
      "A: busnum={}\\n\n"
      "A: devnum={}\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: speed={}\\n\n"
      "H: descriptors={}\n",
      devpath, node, node, kBus, devnum, kBus, devnum, HighSpeed(spec) ? 480 : 12,
      ToHex(DescriptorsAttribute(spec)));
  if (!umockdev_testbed_add_from_string(state_->testbed, record.c_str(), &error)) {
    return Fail("adding the device: " + gerrorText(error));
  }
  {
    std::lock_guard lock(emulatorMutex());
    state_->order.push_back(devnum);
  }
  if (spec.unopenable) QUORVEL_TRY(SetOpenable(devnum, false));
  return info;
}

Status Testbed::Unplug(int id) {
  (void)SetOpenable(id, true);  // the node as umockdev made it, for umockdev to remove
  std::string syspath;
  {
    std::lock_guard lock(emulatorMutex());
    EmulatedDevice* dev = state_->Find(id);
    if (dev == nullptr || dev->gone) return Fail(fmt::format("no device {} plugged", id));
    dev->gone = true;
    for (Urb& urb : dev->pending) {
      urb.Raw()->status = -ESHUTDOWN;
      urb.Raw()->actual_length = 0;
      dev->ready.push_back(urb);
    }
    dev->pending.clear();
    std::erase(state_->order, id);
    syspath = dev->info.syspath;
  }
  umockdev_testbed_uevent(state_->testbed, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(state_->testbed, syspath.c_str());
  return {};
}

std::vector<std::vector<uint8_t>> Testbed::Writes(int id) const {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  return dev == nullptr ? std::vector<std::vector<uint8_t>>{} : dev->writes;
}

std::vector<std::vector<uint8_t>> Testbed::WritesTo(int id, uint8_t endpoint) const {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  std::vector<std::vector<uint8_t>> writes;
  for (size_t i = 0; dev != nullptr && i < dev->writes.size(); ++i) {
    if (dev->writeEndpoints[i] == endpoint) writes.push_back(dev->writes[i]);
  }
  return writes;
}

namespace {

// Completes IN urbs that were waiting for an answer on `endpoint`.
void answerWaiting(EmulatedDevice& dev, uint8_t endpoint) {
  if (dev.mode != Mode::Normal) return;
  for (auto it = dev.pending.begin(); it != dev.pending.end();) {
    if (it->endpoint == endpoint && answerIn(dev, *it)) {
      dev.ready.push_back(*it);
      it = dev.pending.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Status Testbed::QueueAnswer(int id, uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->queued[endpoint].push_back(std::move(bytes));
  answerWaiting(*dev, endpoint);
  return {};
}

Status Testbed::SetStandingAnswer(int id, uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.standingAnswers[endpoint] = std::move(bytes);
  answerWaiting(*dev, endpoint);
  return {};
}

Status Testbed::FinishWrites(int id) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->mode = Mode::Normal;
  for (auto it = dev->pending.begin(); it != dev->pending.end();) {
    if ((it->endpoint & 0x80) != 0) {
      ++it;
      continue;
    }
    usbdevfs_urb* raw = it->Raw();
    record(*dev, *it, static_cast<size_t>(std::max(raw->buffer_length, 0)));
    raw->actual_length = raw->buffer_length;
    raw->status = 0;
    dev->ready.push_back(*it);
    it = dev->pending.erase(it);
  }
  return {};
}

Status Testbed::SetMode(int id, Mode mode) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->mode = mode;
  return {};
}

Status Testbed::SetPortStatus(int id, std::optional<uint8_t> status) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.portStatus = status;
  return {};
}

Status Testbed::SetRealtimeStatus(int id, std::array<uint8_t, 4> answers) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.realtimeStatus = answers;
  return {};
}

Status Testbed::SetRealtimeAnswering(int id, RealtimeAnswering answering) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.realtimeAnswering = answering;
  return {};
}

int Testbed::RealtimeRequests(int id) const {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  return dev == nullptr ? 0 : dev->realtimeRequests;
}

Status Testbed::SetKickConnector(int id, KickConnector kick) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.kick = kick;
  dev->pulsesExecuted = 0;
  return {};
}

Status Testbed::SetDrawerSwitch(int id, bool open) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  if (!dev->spec.kick) return Fail(fmt::format("device {} has no kick connector", id));
  dev->spec.kick->open = open;
  return {};
}

std::vector<KickPulseTaken> Testbed::Pulses(int id) const {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  return dev == nullptr ? std::vector<KickPulseTaken>{} : dev->pulses;
}

Status Testbed::SetRate(int id, int64_t bytesPerSecond) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->rate = std::max<int64_t>(bytesPerSecond, 0);
  return {};
}

Status Testbed::StallNext(int id, int count) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.stalls = count;
  return {};
}

std::vector<PluggedDevice> Testbed::Devices() const {
  std::lock_guard lock(emulatorMutex());
  std::vector<PluggedDevice> result;
  for (int id : state_->order)
    result.push_back(state_->Find(id)->info);
  return result;
}

std::string Testbed::RootDir() const {
  gchar* dir = umockdev_testbed_get_root_dir(state_->testbed);
  std::string result = dir != nullptr ? dir : "";
  g_free(dir);
  return result;
}

// The node stays where libusb looks for it; the device file waits beside it while a directory
// nobody may open (EISDIR for root, EACCES for others) takes its place.
Status Testbed::SetOpenable(int id, bool openable) {
  std::string node;
  {
    std::lock_guard lock(emulatorMutex());
    EmulatedDevice* dev = state_->Find(id);
    if (dev == nullptr || dev->gone) return Fail(fmt::format("no device {} plugged", id));
    node = dev->node;
  }
  const std::string away = node + ".away";
  std::error_code ec;
  const bool locked = std::filesystem::exists(away, ec);
  if (openable == !locked) return {};
  if (openable) {
    std::filesystem::remove(node, ec);
    std::filesystem::rename(away, node, ec);
  } else {
    std::filesystem::rename(node, away, ec);
    if (!ec) std::filesystem::create_directory(node, ec);
    if (!ec) std::filesystem::permissions(node, std::filesystem::perms::none, ec);
  }
  if (ec)
    return Fail(fmt::format("making the node {} {}: {}", node, openable ? "openable" : "unopenable",
                            ec.message()));
  return {};
}

Status Testbed::SetStringsStall(int id, bool stall) {
  std::lock_guard lock(emulatorMutex());
  EmulatedDevice* dev = state_->Find(id);
  if (dev == nullptr) return Fail(fmt::format("no device {}", id));
  dev->spec.stallStrings = stall;
  return {};
}

}  // namespace quorvel::usbemu
