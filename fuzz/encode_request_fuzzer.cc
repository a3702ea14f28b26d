// parseEncodeRequestBody on arbitrary request bodies. Rejections are
// parameter errors with a message; an accepted request keeps every promise
// the method relies on before it reads a file or uses a key.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/base64.h"
#include "fuzz_check.h"
#include "worker/json/reader.h"
#include "worker/process/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto r = worker::parseEncodeRequestBody(fuzz::Input(data, size), worker::kContentTypeJSON);
  if (!r) {
    FUZZ_CHECK(r.error().Code == "IPC.INVALID_PARAMS", "%s", r.error().Code.c_str());
    FUZZ_CHECK(!r.error().Message.empty());
    return 0;
  }
  FUZZ_CHECK(json::validateStrictJSONBytes(r->InputJSON).has_value());
  if (r->Signing) {
    FUZZ_CHECK(r->Signing->Enabled && !r->Signing->KeyPath.empty());
    auto id = worker::parseSigningKeyID(r->Signing->KeyID);
    FUZZ_CHECK(id.has_value() && *id == r->SigningKeyID);
    FUZZ_CHECK(DecodeBase64(r->Signing->CertificateBlock).has_value());
  } else {
    FUZZ_CHECK(r->SigningKeyID == 0);
  }
  const worker::encryptionBody& e = r->Encryption;
  if (e.enabled()) {
    FUZZ_CHECK(!e.WrapKey.empty() || !e.WrapKeyPath.empty());
    if (!e.WrapKey.empty()) FUZZ_CHECK(DecodeBase64(e.WrapKey).has_value());
    FUZZ_CHECK(e.KeyID.has_value());
    FUZZ_CHECK(!e.Salt.empty());
    if (!e.DEK.empty()) {
      auto dek = DecodeBase64(e.DEK);
      FUZZ_CHECK(dek.has_value() && dek->size() == 32);
    }
  }
  return 0;
}
