// Answer parsers: a listed status with a JSON content type is decoded into its typed member.

#include <utility>

#include "coreapi/rest.hpp"

namespace quorvel::apispec {
namespace {

// The content-type test is a plain substring test, so "application/problem+json" counts too.
bool isJson(const HttpResponse& response) {
  return response.Header.Get("Content-Type").find("json") != std::string::npos;
}

template <typename Record>
Record makeRecord(HttpResponse response) {
  Record record;
  record.Body = response.Body;
  record.HTTPResponse = std::move(response);
  return record;
}

// Decodes the body into `member` when the answer has status `code` and a JSON content type.
template <typename T, typename Decode>
Status decodeFor(int code, const HttpResponse& response, const std::string& body,
                 std::optional<T>& member, Decode decode) {
  if (response.StatusCode != code || !isJson(response)) return {};
  QUORVEL_TRY_ASSIGN(auto value, decode(body));
  member = std::move(value);
  return {};
}

}  // namespace

Result<PostQuorvelsResponse> ParsePostQuorvelsResponse(HttpResponse response) {
  auto record = makeRecord<PostQuorvelsResponse>(std::move(response));
  QUORVEL_TRY(decodeFor(200, record.HTTPResponse, record.Body, record.JSON200,
                        DecodeQuorvelAutoRegisterResponse));
  return record;
}

Result<PostQuorvelsTokenResponse> ParsePostQuorvelsTokenResponse(HttpResponse response) {
  auto record = makeRecord<PostQuorvelsTokenResponse>(std::move(response));
  QUORVEL_TRY(
      decodeFor(200, record.HTTPResponse, record.Body, record.JSON200, DecodeQuorvelTokenResponse));
  QUORVEL_TRY(decodeFor(400, record.HTTPResponse, record.Body, record.JSON400,
                        DecodeDeviceAuthorizationErrorResponse));
  return record;
}

Result<PutQuorvelsPeripheralsDetailsResponse> ParsePutQuorvelsPeripheralsDetailsResponse(
    HttpResponse response) {
  auto record = makeRecord<PutQuorvelsPeripheralsDetailsResponse>(std::move(response));
  QUORVEL_TRY(decodeFor(200, record.HTTPResponse, record.Body, record.JSON200,
                        DecodeQuorvelPeripheralResponseSchema));
  return record;
}

Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse response) {
  auto record = makeRecord<GetHealthResponse>(std::move(response));
  QUORVEL_TRY(
      decodeFor(200, record.HTTPResponse, record.Body, record.JSON200, DecodeHealthStatusResponse));
  QUORVEL_TRY(
      decodeFor(503, record.HTTPResponse, record.Body, record.JSON503, DecodeHealthStatusResponse));
  return record;
}

}  // namespace quorvel::apispec
