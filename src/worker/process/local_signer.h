// The local signer of a request: an RSA private key read from the PEM file
// the signing section names, wrapped in a Signer.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"
#include "worker/sign/signer.h"
#include "worker/process/signing_body.h"

namespace qarn::worker {

// newLocalSigner builds the signer for a section that passed
// parseEnabledLocalSigningBody: it reads KeyPath ("APP.KEY_READ_FAILED" /
// "failed to read signing key"), parses the key ("IPC.INVALID_PARAMS" /
// "invalid signing key"), and builds an RSA PKCS#1 v1.5 SHA-256 signer with
// the key id, a copy of the extra config and the decoded certificate block
// ("invalid signing.certificate_block" when it does not decode;
// "APP.SIGNER_INIT_FAILED" / "failed to init signer" when NewSigner fails,
// e.g. for a block that decodes to nothing). The file's bytes are wiped once
// the key is parsed. Underlying error texts are never passed on.
ipcResult<sign::SignerPtr> newLocalSigner(const signingBody& signing, uint64_t keyID);

// parseRSAPrivateKeyFromPEM parses the first PEM block in `pem`, whatever its
// label, as a PKCS#1 RSA private key, else as PKCS#8. Fails with "invalid
// private key pem" (no block), "invalid private key" (neither form) or
// "private key is not rsa" (a PKCS#8 key of another type). The decoded block
// is wiped before returning.
Result<crypto::RsaPrivateKey> parseRSAPrivateKeyFromPEM(ByteView pem);

}  // namespace qarn::worker
