#include "worker/crypto/pem.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "worker/crypto/ossl.h"

namespace qarn::crypto {
namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

}  // namespace

Result<SecretBytes> DecodeFirstPemBlock(ByteView text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return Fail("no pem block found");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(OpenSslError("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_FLAG_SECURE keeps the decoded bytes (possibly a private key) in the
  // secure heap, and the matching free cleanses them.
  int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE);
  ERR_clear_error();
  if (ok != 1) return Fail("no pem block found");
  SecretBytes out(ByteView(data, static_cast<size_t>(len)));
  OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
  OPENSSL_secure_free(name);
  OPENSSL_secure_free(header);
  return out;
}

}  // namespace qarn::crypto
