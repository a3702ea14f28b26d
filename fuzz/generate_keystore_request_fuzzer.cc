// parseGenerateKeystoreRequestBody on arbitrary request bodies. Rejections
// are parameter errors; an accepted request names a keystore, a non-zero key
// id, a wrapping key, and a data key of 32 bytes if any.
#include <cstddef>
#include <cstdint>

#include "common/base64.h"
#include "fuzz_check.h"
#include "worker/process/generate_keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto r = worker::parseGenerateKeystoreRequestBody(fuzz::Input(data, size), worker::kContentTypeJSON);
  if (!r) {
    FUZZ_CHECK(r.error().Code == "IPC.INVALID_PARAMS", "%s", r.error().Code.c_str());
    FUZZ_CHECK(!r.error().Message.empty());
    return 0;
  }
  FUZZ_CHECK(!r->KeystorePath.empty());
  const auto& e = r->Encryption;
  FUZZ_CHECK(e.KeyID.has_value() && *e.KeyID != 0);
  FUZZ_CHECK(!e.WrapKey.empty() || !e.WrapKeyPath.empty());
  if (!e.WrapKey.empty()) FUZZ_CHECK(DecodeBase64(e.WrapKey).has_value());
  if (!e.DEK.empty()) {
    auto dek = DecodeBase64(e.DEK);
    FUZZ_CHECK(dek.has_value() && dek->size() == 32);
  }
  return 0;
}
