/*
 * Prints a Config for gtest as one braced line, with strings quoted and escaped through
 * PrintToString, so stray spaces or empty values show up in a failed comparison.
 */
#pragma once
// Readable test failure output for Config.

#include <ostream>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::config {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Config.
inline void PrintTo(const Config& c, std::ostream* os) {
  *os << "{ConnectionString=" << ::testing::PrintToString(c.ConnectionString)
      << " QuorvelId=" << ::testing::PrintToString(c.QuorvelId)
      << " Identifier=" << ::testing::PrintToString(c.Identifier)
      << " ActivationCode=" << ::testing::PrintToString(c.ActivationCode)
      << " Peripherals=" << ::testing::PrintToString(c.Peripherals)
      << " Token=" << ::testing::PrintToString(c.Token)
      << " CoreApiUrl=" << ::testing::PrintToString(c.CoreApiUrl) << "}";
}

}  // namespace quorvel::config
