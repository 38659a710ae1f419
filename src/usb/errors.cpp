/*
 * Turns libusb return codes and transfer states into Error values with readable text and a code to
 * branch on. libusbError takes its code from codeForLibusb, while transferError does its own
 * mapping because transfer states are a separate enum.
 */
#include "usb/errors.hpp"

#include <fmt/format.h>

namespace quorvel::usb {

ErrorCode codeForLibusb(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_NO_DEVICE:
      return ErrorCode::NoDevice;
    case LIBUSB_ERROR_TIMEOUT:
      return ErrorCode::Timeout;
    case LIBUSB_ERROR_NOT_FOUND:
      return ErrorCode::NotFound;
    case LIBUSB_ERROR_INVALID_PARAM:
      return ErrorCode::InvalidArgument;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_OVERFLOW:
      return ErrorCode::Io;
    // Access denied and busy end up here as well, so a caller can tell them apart only by the
    // text.
    default:
      return ErrorCode::Unknown;
  }
}

Error libusbError(const std::string& what, int rc) {
  return Error(fmt::format("{}: {} ({})", what, libusb_strerror(rc), libusb_error_name(rc)),
               codeForLibusb(rc));
}

Error transferError(const std::string& what, libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
      return Error(what + ": timed out", ErrorCode::Timeout);
    case LIBUSB_TRANSFER_NO_DEVICE:
      return Error(what + ": device gone", ErrorCode::NoDevice);
    case LIBUSB_TRANSFER_STALL:
      return Error(what + ": endpoint stalled", ErrorCode::Io);
    // Shares the Io code with a stall and an overflow; only the text differs.
    case LIBUSB_TRANSFER_CANCELLED:
      return Error(what + ": cancelled", ErrorCode::Io);
    case LIBUSB_TRANSFER_OVERFLOW:
      return Error(what + ": device sent more than asked for", ErrorCode::Io);
    default:
      return Error(what + ": transfer failed", ErrorCode::Io);
  }
}

}  // namespace quorvel::usb
