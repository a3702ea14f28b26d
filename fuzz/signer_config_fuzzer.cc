// The signer configuration file: the nested and flat JSON forms with the
// fallback between them, then the key text, decrypted first when the file
// says it is encrypted. Whatever the reader accepts, the writer's text of
// those values reads back to the same values, in either form; a key text
// sealed under the fuzzing key opens to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base64.h"
#include "fuzz_check.h"
#include "worker/sign/encryption_key.h"
#include "worker/sign/signer_config_file.h"

namespace {

// A fixed 32-byte key, so encrypted values get as far as authentication.
constexpr const char* kFuzzKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

bool SameValues(const qarn::sign::SignerConfigFileValues& a, const qarn::sign::SignerConfigFileValues& b) {
  return a.privateKey == b.privateKey && a.publicKey == b.publicKey && a.encrypted == b.encrypted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  static const bool keySet = [] { return ::setenv(sign::kEncryptionKeyEnv, kFuzzKey, 1) == 0; }();
  FUZZ_CHECK(keySet);

  auto values = sign::loadSignerConfigFromBytes(fuzz::Input(data, size));
  if (!values) return 0;
  for (bool flat : {false, true}) {
    // An all-empty nested file reads as the flat form, which is empty too.
    const std::string text = sign::EncodeSignerConfigFile(*values, flat);
    auto again = sign::loadSignerConfigFromBytes(AsBytes(text));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(SameValues(*values, *again));
  }
  if (values->encrypted) {
    auto plain = sign::DecryptString(values->privateKey);
    if (plain) (void)sign::ParseRSAPrivateKey(AsChars(plain->view()));
  } else {
    (void)sign::ParseRSAPrivateKey(values->privateKey);
  }
  auto key = DecodeBase64(kFuzzKey);
  FUZZ_CHECK(key.has_value());
  auto sealed = sign::EncryptString(*key, values->privateKey);
  FUZZ_CHECK(sealed.has_value());
  auto opened = sign::DecryptString(*sealed);
  FUZZ_CHECK(opened.has_value() && AsChars(opened->view()) == values->privateKey);
  return 0;
}
