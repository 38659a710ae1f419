#pragma once
// A thin layer over libusb-1.0. Ownership is by RAII: a Context lives while any of its devices
// does, a Device is closed when the last shared_ptr to it goes, and a held Configuration and a
// claimed Interface are released when their objects go (release the interface first: declare it
// after the configuration). Transfers are asynchronous and completed by the context's event
// thread; every one carries a time-out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"

struct libusb_context;
struct libusb_device_handle;

namespace quorvel::usb {

// A printer that takes nothing for this long is treated as stuck.
inline constexpr std::chrono::milliseconds kWriteTimeout{30000};
// A long job goes to a printer in transfers of about this size (whole packets), each with its
// own time-out: a job fails when the printer takes nothing for a time-out, not for its length.
inline constexpr size_t kWriteChunk = 16 * 1024;
// A printer answers a status request (GET_PORT_STATUS, DLE EOT) at once or not at all.
inline constexpr std::chrono::milliseconds kPrinterStatusTimeout{1000};
// A drawer answers its status at once or not at all.
inline constexpr std::chrono::milliseconds kStatusReadTimeout{5000};

// The fields of a device descriptor that callers look at, plus where the device sits.
struct DeviceDescriptor {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t deviceClass = 0;
  uint8_t manufacturerIndex = 0;
  uint8_t productIndex = 0;
  uint8_t serialNumberIndex = 0;
  uint8_t numConfigurations = 0;
  uint8_t busNumber = 0;
  uint8_t deviceAddress = 0;
};

enum class Direction { Out, In };
enum class TransferType { Control, Isochronous, Bulk, Interrupt };

struct EndpointInfo {
  uint8_t number = 0;  // address without the direction bit
  Direction direction = Direction::Out;
  uint8_t address = 0;  // number, plus 0x80 for IN
  uint16_t maxPacketSize = 0;
  TransferType transferType = TransferType::Bulk;

  // One line naming the endpoint, e.g. "ep #1 OUT (address 0x01) bulk [64 bytes]".
  std::string Description() const;
};

class Device;
class Configuration;
class Interface;

// While one lives, what libusb says on this thread is not logged: for a retry of a device whose
// failure was told already (libusb repeats its own lines at every failed open).
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // libusb_init plus the event thread; libusb's warnings go to the process logger.
  [[nodiscard]] static Result<std::shared_ptr<Context>> Open();
  ~Context();  // stops the event thread, then libusb_exit
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  struct Enumeration {
    std::vector<std::shared_ptr<Device>> devices;  // accepted and opened, in bus order
    std::optional<Error> lastError;                // last descriptor read or open that failed
  };
  // Shows every device on the bus to `accept`; the accepted ones are opened.
  Enumeration OpenDevices(const std::function<bool(const DeviceDescriptor&)>& accept);

 private:
  struct Private {};

 public:
  Context(Private, libusb_context* ctx);

 private:
  void runEvents(std::stop_token stop);

  libusb_context* ctx_ = nullptr;
  struct EventThread;
  std::unique_ptr<EventThread> events_;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  ~Device();  // libusb_close
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceDescriptor& Descriptor() const { return descriptor_; }
  uint8_t BusNumber() const { return descriptor_.busNumber; }
  uint8_t Address() const { return descriptor_.deviceAddress; }
  // "vid=04b8,pid=0202,bus=1,addr=3"
  std::string String() const;

  // With auto-detach on, holding a configuration detaches the kernel's drivers from its
  // interfaces, and they stay detached until the device is closed (then they are re-attached).
  // A platform without kernel drivers is no error.
  [[nodiscard]] Status SetAutoDetach(bool on);
  // ASCII string descriptor; index 0 gives "" without asking the device.
  [[nodiscard]] Result<std::string> StringDescriptor(uint8_t index);
  [[nodiscard]] Result<int> ActiveConfigurationNumber();

  // Holds configuration `number` (setting it only when it is not the active one). One holder
  // at a time: this waits while another exchange with the device holds a configuration, which
  // keeps the writes of concurrent commands from interleaving.
  [[nodiscard]] Result<Configuration> HoldConfiguration(int number);

  // Keeps other threads' exchanges off the device for a sequence of exchanges of this thread
  // (which may hold configurations meanwhile), e.g. a printout made of several writes.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Reserve() {
    return std::unique_lock(exchangeMutex_);
  }
  // The same when no other thread's exchange runs now; else a lock that owns nothing.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> TryReserve() {
    return std::unique_lock(exchangeMutex_, std::try_to_lock);
  }

  libusb_device_handle* Raw() const { return handle_; }

 private:
  struct Private {};

 public:
  Device(Private, std::shared_ptr<Context> context, libusb_device_handle* handle,
         const DeviceDescriptor& descriptor);

 private:
  friend class Context;
  friend class Configuration;

  std::shared_ptr<Context> context_;
  libusb_device_handle* handle_ = nullptr;
  DeviceDescriptor descriptor_;
  std::atomic<bool> autoDetach_ = false;
  std::recursive_mutex exchangeMutex_;
  uint32_t detached_ = 0;  // interfaces whose kernel driver we detached; under exchangeMutex_
};

// A held configuration; movable, released when it goes.
class Configuration {
 public:
  Configuration(Configuration&&) noexcept = default;
  Configuration& operator=(Configuration&&) noexcept = default;
  ~Configuration() = default;

  int Number() const { return number_; }
  // Claims the interface the daemon talks to and selects its setting (interface_choice.hpp):
  // interface 0, or the printer interface of a composite device whose interface 0 is none; the
  // bidirectional setting of a printer interface that has one, else setting 0. The same for
  // prints, status reads and drawers.
  [[nodiscard]] Result<Interface> ClaimDefaultInterface();

 private:
  friend class Device;
  Configuration(std::shared_ptr<Device> device, int number,
                std::unique_lock<std::recursive_mutex> lock)
      : device_(std::move(device)), number_(number), lock_(std::move(lock)) {}

  std::shared_ptr<Device> device_;
  int number_ = 0;
  std::unique_lock<std::recursive_mutex> lock_;
};

class OutEndpoint {
 public:
  const EndpointInfo& Info() const { return info_; }
  // One transfer of the endpoint's type carrying all of `data` (an empty span sends a
  // zero-length packet). Gives the bytes moved; ErrorCode::Timeout after `timeout`,
  // ErrorCode::NoDevice when the device is gone. `taken`, when given, gets the bytes the
  // device took (the packets it acknowledged), also when the write fails.
  [[nodiscard]] Result<size_t> Write(std::span<const uint8_t> data,
                                     std::chrono::milliseconds timeout = kWriteTimeout,
                                     size_t* taken = nullptr);
  // All of `data` as consecutive transfers of `chunk` bytes rounded down to whole packets (one
  // packet at least), the last one the rest: the device gets the same bytes in the same packets
  // as from one transfer, the same short packet at the end, and nothing added. Each transfer
  // has `timeout`. An empty `data` is one zero-length transfer. Gives the bytes moved, or the
  // failed transfer's error; `taken`, when given, gets the bytes the device took in all, the
  // failed transfer's acknowledged packets included. `moved`, when given, hears the bytes moved
  // so far after each transfer that completed.
  [[nodiscard]] Result<size_t> WriteInChunks(std::span<const uint8_t> data,
                                             size_t chunk = kWriteChunk,
                                             std::chrono::milliseconds timeout = kWriteTimeout,
                                             size_t* taken = nullptr,
                                             const std::function<void(size_t)>& moved = {});

 private:
  friend class Interface;
  OutEndpoint(std::shared_ptr<Device> device, const EndpointInfo& info)
      : device_(std::move(device)), info_(info) {}
  std::shared_ptr<Device> device_;
  EndpointInfo info_;
};

class InEndpoint {
 public:
  const EndpointInfo& Info() const { return info_; }
  // One transfer of the endpoint's type into `buffer`; gives the bytes read into its start.
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buffer,
                                    std::chrono::milliseconds timeout = kStatusReadTimeout);

 private:
  friend class Interface;
  InEndpoint(std::shared_ptr<Device> device, const EndpointInfo& info)
      : device_(std::move(device)), info_(info) {}
  std::shared_ptr<Device> device_;
  EndpointInfo info_;
};

// A claimed interface with its chosen alternate setting; movable, released when it goes.
class Interface {
 public:
  Interface(Interface&& other) noexcept;
  Interface& operator=(Interface&&) = delete;
  Interface(const Interface&) = delete;
  ~Interface();

  int Number() const { return number_; }
  uint8_t AlternateSetting() const { return alternate_; }
  // Of the selected setting. bInterfaceClass: 7 for a printer, 0xff vendor-specific;
  // bInterfaceProtocol of a printer: 1 unidirectional, 2 bidirectional, 3 IEEE 1284.4.
  uint8_t Class() const { return class_; }
  uint8_t Protocol() const { return protocol_; }
  // The setting's endpoints in address order.
  const std::vector<EndpointInfo>& Endpoints() const { return endpoints_; }

  // The printer class's GET_PORT_STATUS for this interface: one byte, 0x20 paper empty, 0x10
  // selected, 0x08 no error. A device that does not support it stalls the request: an error.
  [[nodiscard]] Result<uint8_t> PrinterPortStatus(std::chrono::milliseconds timeout) const;

  // The endpoint at address `number` (OUT) or `number` + 0x80 (IN).
  [[nodiscard]] Result<OutEndpoint> Out(uint8_t number) const;
  [[nodiscard]] Result<InEndpoint> In(uint8_t number) const;

 private:
  friend class Configuration;
  Interface(std::shared_ptr<Device> device, int number, uint8_t alternate, uint8_t interfaceClass,
            uint8_t protocol, std::vector<EndpointInfo> endpoints)
      : device_(std::move(device)),
        number_(number),
        alternate_(alternate),
        class_(interfaceClass),
        protocol_(protocol),
        endpoints_(std::move(endpoints)) {}

  std::shared_ptr<Device> device_;
  int number_ = 0;
  uint8_t alternate_ = 0;
  uint8_t class_ = 0;
  uint8_t protocol_ = 0;
  std::vector<EndpointInfo> endpoints_;
};

}  // namespace quorvel::usb
