// parseSignDataRequestBody on arbitrary request bodies. Rejections are
// parameter errors; an accepted request carries the decoded data, an enabled
// signing section whose key id it parsed, and a known output mode. Decoding
// the body in place gives the same answer, and so does decoding its data
// while the body arrives.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "fuzz_check.h"
#include "worker/json/reader.h"
#include "worker/process/sign_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto r = worker::parseSignDataRequestBody(fuzz::Input(data, size), worker::kContentTypeJSON);
  Bytes body(data, data + size);
  auto inPlace = worker::parseSignDataRequestBodyInPlace(body, worker::kContentTypeJSON);
  FUZZ_CHECK(r.has_value() == inPlace.has_value());
  if (r) {
    // Data that lies in the body is decoded over its own text there.
    const Bytes inPlaceData =
        inPlace->dataInBody ? Bytes(body.begin() + static_cast<std::ptrdiff_t>(inPlace->dataOffset),
                                    body.begin() + static_cast<std::ptrdiff_t>(inPlace->dataOffset + inPlace->dataSize))
                            : inPlace->data;
    FUZZ_CHECK(inPlaceData == r->data && inPlace->keyID == r->keyID && inPlace->body.OutputMode == r->body.OutputMode);
  } else {
    FUZZ_CHECK(inPlace.error() == r.error(), "%s / %s", inPlace.error().Message.c_str(), r.error().Message.c_str());
  }
  {
    // Decoded while the body arrived (EarlyData, which reads only what has
    // arrived), the answer is the same again.
    Bytes arriving(data, data + size);
    worker::BodyArrival arrival(arriving.data(), arriving.size());
    arrival.Arrived(arriving.size());
    worker::EarlyData early(arrival, 64);
    auto fromEarly = worker::parseSignDataRequestBodyInPlace(arriving, worker::kContentTypeJSON, &early);
    FUZZ_CHECK(r.has_value() == fromEarly.has_value());
    if (r) {
      const Bytes earlyData = fromEarly->dataInBody
                                  ? Bytes(fromEarly->dataBuffer.begin() + static_cast<std::ptrdiff_t>(fromEarly->dataOffset),
                                          fromEarly->dataBuffer.begin() +
                                              static_cast<std::ptrdiff_t>(fromEarly->dataOffset + fromEarly->dataSize))
                                  : fromEarly->data;
      FUZZ_CHECK(earlyData == r->data, "early data differs");
    } else {
      FUZZ_CHECK(fromEarly.error() == r.error(), "%s / %s", fromEarly.error().Message.c_str(), r.error().Message.c_str());
    }
  }
  if (!r) {
    FUZZ_CHECK(r.error().Code == "IPC.INVALID_PARAMS", "%s", r.error().Code.c_str());
    FUZZ_CHECK(!r.error().Message.empty());
    return 0;
  }
  FUZZ_CHECK(r->body.Data.has_value());
  // The parser keeps only the decoded bytes. When the body names "data" once
  // (keys match regardless of ASCII case; "data" has no other case folds),
  // those bytes are that text decoded.
  auto doc = json::Parse(fuzz::Text(data, size));
  FUZZ_CHECK(doc.has_value() && doc->is_object());
  const json::Value* text = nullptr;
  int named = 0;
  for (const auto& [key, value] : doc->members()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "data") {
      ++named;
      text = &value;
    }
  }
  if (named == 1) {
    FUZZ_CHECK(text->type() == json::Value::Type::kString);
    auto decoded = DecodeBase64(text->text());
    FUZZ_CHECK(decoded.has_value() && *decoded == r->data);
  }
  FUZZ_CHECK(r->body.Signing && r->body.Signing->Enabled && !r->body.Signing->KeyPath.empty());
  auto id = worker::parseSigningKeyID(r->body.Signing->KeyID);
  FUZZ_CHECK(id.has_value() && *id == r->keyID);
  FUZZ_CHECK(DecodeBase64(r->body.Signing->CertificateBlock).has_value());
  const std::string& mode = r->body.OutputMode;
  FUZZ_CHECK(mode.empty() || mode == worker::kOutputModeSignedData || mode == worker::kOutputModeSignBlock, "%s",
             mode.c_str());
  return 0;
}
