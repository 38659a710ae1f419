#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::config {
namespace {

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxQueue, IsNamedAfterTheBox) {
  EXPECT_EQ(BoxQueueName("7f3c"), "7f3c-quorvel");
  EXPECT_EQ(BoxQueueName(""), "-quorvel");
}

}  // namespace
}  // namespace quorvel::config
