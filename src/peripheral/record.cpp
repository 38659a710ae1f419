#include <algorithm>

#include <fmt/format.h>

#include "peripheral/peripheral.hpp"

namespace quorvel::peripheral {

std::string Peripheral::Uid() const {
  return fmt::format("{}-{}-{}", QuorvelUid, VendorId, ProductId);
}

std::string Peripheral::MessageQueueName() const {
  return Uid();
}

std::string Peripheral::GetVidPid() const {
  return fmt::format("{}:{}", VendorId, ProductId);
}

std::string Peripheral::ConfigKey() const {
  return VendorId + ProductId;
}

bool Peripheral::CanPrint() const {
  return Type == apispec::kReceiptPrinter || Type == apispec::kBarcodePrinter ||
         Type == apispec::kRegularPrinter;
}

bool Peripheral::IsRegistered(const config::Config& config) const {
  const std::string key = ConfigKey();
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), key) !=
         config.Peripherals.end();
}

Status Peripheral::AddPeripheralToConfig(config::Config config,
                                         const std::filesystem::path& dir) const {
  config.Peripherals.push_back(ConfigKey());
  return config::WriteConfig(config, dir);
}

}  // namespace quorvel::peripheral
