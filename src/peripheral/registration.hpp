#pragma once
// A peripheral at the back end and in "quorvel.conf": its registration, its status updates and
// the reset of every status.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::peripheral {

// The record's configuration key is among `config.Peripherals`.
bool IsRegistered(const Peripheral& record, const config::Config& config);
// Writes a copy of `config` with the record's key appended (again, when already there) to
// `dir`/quorvel.conf; the caller's config is unchanged.
[[nodiscard]] Status AddPeripheralToConfig(const Peripheral& record, config::Config config,
                                           const std::filesystem::path& dir = ".");
// Creates the peripheral at the back end under `config.QuorvelId`. Succeeds only on a 2xx answer
// whose body decodes.
[[nodiscard]] Result<apispec::QuorvelPeripheralResponseSchema> RegisterDevice(
    const Peripheral& record, const api::Client& apiClient, const config::Config& config);
// Sends name, `status` and type to the back end. Accepted exactly when it gives no error: a
// failed call or an answer outside 2xx is an error, also logged (ErrorCode::NotFound for 404:
// the back end does not know the peripheral).
[[nodiscard]] Status Save(const Peripheral& record, const api::Client& apiClient,
                          const std::optional<apispec::QuorvelPeripheralStatusENUM>& status);

// Marks every peripheral the back end lists for the box "UNAVAILABLE", in order, except one
// `attached` lists at the moment of its update. An update the back end refuses is logged and the
// rest go on (the first refusal is given at the end); a failed call is logged and ends the walk.
[[nodiscard]] Status SetDefaultPeripheralStatus(const api::Client& apiClient,
                                                const config::Config& config,
                                                const PeripheralList& attached);

}  // namespace quorvel::peripheral
