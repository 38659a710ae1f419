// Every answer schema's JSON decoder on arbitrary documents. What decodes must encode and decode
// again to the same record (the encoder writes canonical keys, the decoder accepts them).

#include <cstddef>
#include <cstdint>

#include "coreapi/rest.hpp"
#include "fuzz_support.hpp"

namespace apispec = quorvel::apispec;
using quorvel::fuzz::Quoted;

namespace {

template <typename Record, typename Decode, typename Encode>
void roundTrip(std::string_view document, Decode decode, Encode encode) {
  auto decoded = decode(document);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().Code() == quorvel::ErrorCode::Decode, decoded.error().Text());
    return;
  }
  const std::string encoded = encode(*decoded);
  auto again = decode(encoded);
  FUZZ_CHECK(again, Quoted(document) + " -> " + Quoted(encoded) + ": " +
                        (again ? "" : again.error().Text()));
  FUZZ_CHECK(*again == *decoded, Quoted(document) + " -> " + Quoted(encoded));
}

#define ROUND_TRIP(Schema, document) \
  roundTrip<apispec::Schema>(document, apispec::Decode##Schema, apispec::Encode##Schema)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document = quorvel::fuzz::AsText(data, size);
  ROUND_TRIP(QuorvelTokenCreateSchema, document);
  ROUND_TRIP(QuorvelPeripheralCreateSchema, document);
  ROUND_TRIP(QuorvelPeripheralUpdateSchema, document);
  ROUND_TRIP(QuorvelAutoRegisterResponse, document);
  ROUND_TRIP(QuorvelTokenResponse, document);
  ROUND_TRIP(DeviceAuthorizationErrorResponse, document);
  ROUND_TRIP(QuorvelPeripheralResponseSchema, document);
  ROUND_TRIP(QuorvelPeripheralListResponse, document);
  ROUND_TRIP(HealthStatusResponse, document);

  // The free-form body: values come back as JSON texts, which encode back into the object.
  auto body = apispec::DecodePostQuorvelsJSONRequestBody(document);
  if (body) {
    auto encoded = apispec::EncodePostQuorvelsJSONRequestBody(*body);
    FUZZ_CHECK(encoded, Quoted(document) + ": " + (encoded ? "" : encoded.error().Text()));
    auto again = apispec::DecodePostQuorvelsJSONRequestBody(*encoded);
    FUZZ_CHECK(again && *again == *body, Quoted(document) + " -> " + Quoted(*encoded));
  }

  // The parsers decode the same bodies by status and content type; a listed status with a JSON
  // content type either decodes or fails, never anything else.
  for (int status : {200, 400, 503}) {
    apispec::HttpResponse response;
    response.StatusCode = status;
    response.Header.Set("Content-Type", "application/json");
    response.Body = std::string(document);
    (void)apispec::ParsePostQuorvelsResponse(response);
    (void)apispec::ParsePostQuorvelsTokenResponse(response);
    (void)apispec::ParsePutQuorvelsPeripheralsDetailsResponse(response);
    (void)apispec::ParseGetHealthResponse(response);
  }
  return 0;
}
