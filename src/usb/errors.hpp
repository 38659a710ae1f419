#pragma once
// libusb return codes and transfer states as our errors.

#include <string>

#include <libusb.h>

#include "common/error.hpp"

namespace quorvel::usb {

ErrorCode codeForLibusb(int rc);

// "<what>: <libusb's text>", with the code a caller can branch on.
Error libusbError(const std::string& what, int rc);

Error transferError(const std::string& what, libusb_transfer_status status);

}  // namespace quorvel::usb
