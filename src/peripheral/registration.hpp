#pragma once
// A peripheral at the back end and in "quorvel.conf": its registration, its status updates, the
// reset of every status, and whether its command queue is served.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::broker {
class Connection;
}

namespace quorvel::peripheral {

// The record's configuration key is among `config.Peripherals`.
bool IsRegistered(const Peripheral& record, const config::Config& config);
// Writes a copy of `config` with the record's key appended (again, when already there) to
// `dir`/quorvel.conf; the caller's config is unchanged.
[[nodiscard]] Status AddPeripheralToConfig(const Peripheral& record, config::Config config,
                                           const std::filesystem::path& dir = ".");
// Creates the peripheral at the back end under `config.QuorvelId` with a client of its own
// (`config.CoreApiUrl`, `config.Token`). Succeeds only on a 2xx answer whose body decodes.
[[nodiscard]] Result<apispec::QuorvelPeripheralResponseSchema> RegisterDevice(
    const Peripheral& record, const config::Config& config,
    const apispec::ProxySettings& proxies = {});
// Sends name, `status` and type to the back end. Accepted exactly when it gives no error: a
// failed call or an answer outside 2xx is an error, also logged (ErrorCode::NotFound for 404:
// the back end does not know the peripheral).
[[nodiscard]] Status Save(const Peripheral& record, const api::Client& apiClient,
                          const std::optional<apispec::QuorvelPeripheralStatusENUM>& status);
// The record's command queue exists and has a consumer; false when the broker cannot be asked.
bool IsConnectedToMessageQueue(const Peripheral& record, broker::Connection& conn);

// A client for `baseUrl` whose one editor sets "Authorization: Bearer <token>".
[[nodiscard]] Result<apispec::Client> NewClient(std::string baseUrl, std::string token,
                                                const apispec::ProxySettings& proxies = {});

// Marks every peripheral the back end lists for the box "UNAVAILABLE", in order, except one
// `attached` lists at the moment of its update. An update the back end refuses is logged and the
// rest go on (the first refusal is given at the end); a failed call is logged and ends the walk.
[[nodiscard]] Status SetDefaultPeripheralStatus(const api::Client& apiClient,
                                                const config::Config& config,
                                                const PeripheralList& attached);

}  // namespace quorvel::peripheral
