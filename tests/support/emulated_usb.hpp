#pragma once
// The base of tests that run the real libusb against emulated devices: a fresh testbed for each
// test, and libusb's own messages watched. libusb logs through the process logger
// ("libusb: warning [function] text"); a warning or error the test did not announce with
// expectLibusb fails it, as libusb's own umockdev tests fail on any message they did not expect.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "usbemu/usbemu.hpp"

namespace quorvel::test {

class EmulatedUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bed = usbemu::Testbed::Create();
    ASSERT_TRUE(bed) << bed.error().Text();
    bed_ = std::move(*bed);
  }

  // A subclass ends its libusb contexts first (what libusb says while closing counts too), then
  // calls this.
  void TearDown() override {
    for (const auto& line : libusbMessages()) {
      bool expected = false;
      for (const auto& fragment : expected_)
        expected = expected || line.find(fragment) != std::string::npos;
      if (!expected) ADD_FAILURE() << "libusb said what the test did not expect: " << line;
    }
  }

  // A libusb warning or error holding `fragment` is part of this test.
  void expectLibusb(std::string fragment) { expected_.push_back(std::move(fragment)); }

  // The warnings and errors libusb logged so far, one a line.
  std::vector<std::string> libusbMessages() const {
    std::vector<std::string> lines;
    const std::string text = log_.Text();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("libusb: warning") != std::string::npos ||
          line.find("libusb: error") != std::string::npos) {
        lines.push_back(line);
      }
      start = end + 1;
    }
    return lines;
  }

  LogCapture log_;  // first made, last gone: it sees the whole test
  std::unique_ptr<usbemu::Testbed> bed_;

 private:
  std::vector<std::string> expected_;
};

}  // namespace quorvel::test
