// parseSignDataRequestBody on arbitrary request bodies. Rejections are
// parameter errors; an accepted request carries the decoded data, an enabled
// signing section whose key id it parsed, and a known output mode.
#include <cstddef>
#include <cstdint>

#include "common/base64.h"
#include "fuzz_check.h"
#include "worker/sign_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto r = worker::parseSignDataRequestBody(fuzz::Input(data, size), worker::kContentTypeJSON);
  if (!r) {
    FUZZ_CHECK(r.error().Code == "IPC.INVALID_PARAMS", "%s", r.error().Code.c_str());
    FUZZ_CHECK(!r.error().Message.empty());
    return 0;
  }
  FUZZ_CHECK(r->body.Data.has_value());
  auto decoded = DecodeBase64(*r->body.Data);
  FUZZ_CHECK(decoded.has_value() && *decoded == r->data);
  FUZZ_CHECK(r->body.Signing && r->body.Signing->Enabled && !r->body.Signing->KeyPath.empty());
  auto id = worker::parseSigningKeyID(r->body.Signing->KeyID);
  FUZZ_CHECK(id.has_value() && *id == r->keyID);
  FUZZ_CHECK(DecodeBase64(r->body.Signing->CertificateBlock).has_value());
  const std::string& mode = r->body.OutputMode;
  FUZZ_CHECK(mode.empty() || mode == worker::kOutputModeSignedData || mode == worker::kOutputModeSignBlock, "%s",
             mode.c_str());
  return 0;
}
