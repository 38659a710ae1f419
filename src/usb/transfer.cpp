#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <libusb.h>

#include "usb/errors.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {
namespace {

// How long past its own time-out we wait for libusb to end a transfer before cancelling it
// ourselves; libusb normally ends it on time.
constexpr std::chrono::seconds kCancelGrace{2};

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

void onTransferDone(libusb_transfer* transfer) {
  auto* completion = static_cast<Completion*>(transfer->user_data);
  std::lock_guard lock(completion->mutex);
  completion->finished = true;
  completion->done.notify_all();
}

struct TransferFree {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

// Submits a filled transfer (its user data `completion`) to the event thread and waits for its
// end; past its own time-out and the grace it is cancelled. Its status is the caller's to read.
Status submitAndWait(libusb_transfer* t, Completion& completion, const std::string& what,
                     std::chrono::milliseconds timeout) {
  const int rc = libusb_submit_transfer(t);
  if (rc < 0) return Fail(libusbError(what, rc));
  std::unique_lock lock(completion.mutex);
  if (!completion.done.wait_for(lock, timeout + kCancelGrace,
                                [&] { return completion.finished; })) {
    lock.unlock();
    libusb_cancel_transfer(t);
    lock.lock();
    // The callback always runs once the cancel is through; the transfer must outlive it.
    completion.done.wait(lock, [&] { return completion.finished; });
    return Fail(what + ": timed out", ErrorCode::Timeout);
  }
  return {};
}

// libusb's time-out in whole milliseconds; 0 would mean none at all.
unsigned int timeoutMs(std::chrono::milliseconds timeout) {
  return static_cast<unsigned int>(std::max<int64_t>(1, timeout.count()));
}

// One transfer of the endpoint's type, submitted to the event thread and awaited here.
// `moved`, when given, gets the bytes the device took or gave, also when the transfer failed.
Result<size_t> transfer(Device& device, const EndpointInfo& endpoint, unsigned char* buffer,
                        size_t length, std::chrono::milliseconds timeout, size_t* moved = nullptr) {
  if (moved != nullptr) *moved = 0;
  const std::string what = fmt::format("{} on {}", endpoint.Description(), device.String());
  if (length > static_cast<size_t>(INT_MAX)) {
    return Fail(what + ": buffer too long", ErrorCode::InvalidArgument);
  }
  std::unique_ptr<libusb_transfer, TransferFree> t(libusb_alloc_transfer(0));
  if (!t) return Fail(what + ": out of memory");
  Completion completion;
  unsigned char empty = 0;
  unsigned char* data = length == 0 ? &empty : buffer;
  switch (endpoint.transferType) {
    case TransferType::Bulk:
      libusb_fill_bulk_transfer(t.get(), device.Raw(), endpoint.address, data,
                                static_cast<int>(length), onTransferDone, &completion,
                                timeoutMs(timeout));
      break;
    case TransferType::Interrupt:
      libusb_fill_interrupt_transfer(t.get(), device.Raw(), endpoint.address, data,
                                     static_cast<int>(length), onTransferDone, &completion,
                                     timeoutMs(timeout));
      break;
    default:
      return Fail(what + ": transfer type not supported", ErrorCode::InvalidArgument);
  }

  const Status waited = submitAndWait(t.get(), completion, what, timeout);
  // A transfer cut off (a time-out, a stall, the device gone) keeps the packets the device
  // acknowledged before: a printer may have those bytes.
  if (moved != nullptr) *moved = static_cast<size_t>(std::max(t->actual_length, 0));
  QUORVEL_TRY(waited);
  if (t->status == LIBUSB_TRANSFER_STALL) {
    // A device keeps a stalled endpoint halted until the host clears it: without this every
    // later transfer would stall too, until the device is replugged.
    Error stalled = transferError(what, t->status);
    const int rc = libusb_clear_halt(device.Raw(), endpoint.address);
    if (rc < 0) {
      return Fail(Error(stalled.Text() + "; " + libusbError("clearing the halt", rc).Text(),
                        stalled.Code()));
    }
    return Fail(stalled);
  }
  if (t->status != LIBUSB_TRANSFER_COMPLETED) return Fail(transferError(what, t->status));
  return static_cast<size_t>(t->actual_length);
}

}  // namespace

Result<uint8_t> Interface::PrinterPortStatus(std::chrono::milliseconds timeout) const {
  const std::string what =
      fmt::format("GET_PORT_STATUS of interface {} of {}", number_, device_->String());
  std::unique_ptr<libusb_transfer, TransferFree> t(libusb_alloc_transfer(0));
  if (!t) return Fail(what + ": out of memory");
  unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + 1] = {};
  // Class request 1 to the interface, named by its plain number in wIndex (as the kernel's
  // printer driver sends it; only GET_DEVICE_ID puts it in the high byte).
  libusb_fill_control_setup(buffer, 0xA1, 0x01, 0, static_cast<uint16_t>(number_), 1);
  Completion completion;
  libusb_fill_control_transfer(t.get(), device_->Raw(), buffer, onTransferDone, &completion,
                               timeoutMs(timeout));
  QUORVEL_TRY(submitAndWait(t.get(), completion, what, timeout));
  // A stall of the control pipe ends with the request: nothing to clear.
  if (t->status != LIBUSB_TRANSFER_COMPLETED) return Fail(transferError(what, t->status));
  if (t->actual_length < 1) return Fail(what + ": no status byte", ErrorCode::Io);
  return static_cast<uint8_t>(libusb_control_transfer_get_data(t.get())[0]);
}

Result<size_t> OutEndpoint::Write(std::span<const uint8_t> data, std::chrono::milliseconds timeout,
                                  size_t* taken) {
  // libusb does not write to an OUT buffer; its API just is not const.
  return transfer(*device_, info_, const_cast<uint8_t*>(data.data()), data.size(), timeout, taken);
}

Result<size_t> OutEndpoint::WriteInChunks(std::span<const uint8_t> data, size_t chunk,
                                          std::chrono::milliseconds timeout, size_t* taken,
                                          const std::function<void(size_t)>& moved) {
  if (taken != nullptr) *taken = 0;
  if (data.empty()) return Write(data, timeout, taken);
  const size_t packet = std::max<size_t>(info_.maxPacketSize, 1);
  const size_t step = std::max(chunk / packet, size_t{1}) * packet;
  size_t written = 0;
  while (written < data.size()) {
    const size_t length = std::min(step, data.size() - written);
    size_t took = 0;
    auto done = Write(data.subspan(written, length), timeout, &took);
    written += took;
    if (taken != nullptr) *taken = written;
    if (!done) return Fail(done.error());
    if (moved) moved(written);
    if (took < length) break;  // the device ended the transfer early: nothing more goes
  }
  return written;
}

Result<size_t> InEndpoint::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
  return transfer(*device_, info_, buffer.data(), buffer.size(), timeout);
}

}  // namespace quorvel::usb
