#pragma once
// libusb return codes and transfer states as our errors.

#include <string>

#include <libusb.h>

#include "common/error.hpp"

namespace quorvel::usb {

ErrorCode CodeForLibusb(int rc);

// "<what>: <libusb's text>", with the code a caller can branch on.
Error LibusbError(const std::string& what, int rc);

Error TransferError(const std::string& what, libusb_transfer_status status);

}  // namespace quorvel::usb
