#pragma once
// The JSON form of the Core API's schemas: what the typed client sends and decodes, and what the
// development back end (tools/vemo-core-dev), which speaks the same wire format, decodes and
// sends.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "coreapi/coreapi.hpp"

namespace quorvel::apispec {

// JSON encoding: compact, members in schema order, absent optional members left out, present
// ones written even when empty. Invalid UTF-8 in a text becomes U+FFFD.
std::string EncodeQuorvelTokenCreateSchema(const QuorvelTokenCreateSchema& value);
std::string EncodeQuorvelPeripheralCreateSchema(const QuorvelPeripheralCreateSchema& value);
std::string EncodeQuorvelPeripheralUpdateSchema(const QuorvelPeripheralUpdateSchema& value);
std::string EncodeQuorvelAutoRegisterResponse(const QuorvelAutoRegisterResponse& value);
std::string EncodeQuorvelTokenResponse(const QuorvelTokenResponse& value);
std::string EncodeDeviceAuthorizationErrorResponse(const DeviceAuthorizationErrorResponse& value);
std::string EncodeQuorvelPeripheralResponseSchema(const QuorvelPeripheralResponseSchema& value);
std::string EncodeQuorvelPeripheralListResponse(const QuorvelPeripheralListResponse& value);
std::string EncodeHealthStatusResponse(const HealthStatusResponse& value);
// Fails when a value is not valid JSON text.
[[nodiscard]] Result<std::string> EncodePostQuorvelsJSONRequestBody(
    const PostQuorvelsJSONRequestBody& value);

// JSON decoding, the same for every schema and every caller:
// - members the schema does not name are ignored;
// - a member matches its key exactly or, failing that, regardless of ASCII letter case; when
//   several members match one key the last one in the document wins;
// - a missing or null member leaves its field empty (an optional one absent);
// - a member of the wrong JSON type fails, as do a fraction or a number outside the signed 32-bit
//   range for an integer;
// - the document "null" gives an empty record; an empty or malformed document fails;
// - invalid UTF-8 is replaced with U+FFFD before decoding, so one badly encoded name does not
//   fail a whole answer.
// Errors carry ErrorCode::Decode.
[[nodiscard]] Result<QuorvelTokenCreateSchema> DecodeQuorvelTokenCreateSchema(std::string_view);
[[nodiscard]] Result<QuorvelPeripheralCreateSchema> DecodeQuorvelPeripheralCreateSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralUpdateSchema> DecodeQuorvelPeripheralUpdateSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelAutoRegisterResponse> DecodeQuorvelAutoRegisterResponse(
    std::string_view);
[[nodiscard]] Result<QuorvelTokenResponse> DecodeQuorvelTokenResponse(std::string_view);
[[nodiscard]] Result<DeviceAuthorizationErrorResponse> DecodeDeviceAuthorizationErrorResponse(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralResponseSchema> DecodeQuorvelPeripheralResponseSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralListResponse> DecodeQuorvelPeripheralListResponse(
    std::string_view);
[[nodiscard]] Result<HealthStatusResponse> DecodeHealthStatusResponse(std::string_view);
// A free JSON object; values come back as their compact JSON text.
[[nodiscard]] Result<PostQuorvelsJSONRequestBody> DecodePostQuorvelsJSONRequestBody(
    std::string_view);

}  // namespace quorvel::apispec
