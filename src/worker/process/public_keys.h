// RSA public keys given in requests: the wrapping key of the encode and
// generate_keystore methods, as PEM text (from a file) or as DER (from the
// request body), always handed on as PKIX (SubjectPublicKeyInfo) DER.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/encrypt/fixed_dek_key_wrapper.h"
#include "worker/encrypt/public_key_der.h"

namespace qarn::worker {

// parseRSAPublicKeyToPKIXDER reads the first PEM block of `pem` (its label is
// not examined) as a PKCS#1 RSA public key, else as PKIX, and returns the
// key's PKIX DER. Errors: no PEM block "invalid public key pem"; unreadable
// key "invalid public key"; a key of another type "public key is not rsa".
Result<Bytes> parseRSAPublicKeyToPKIXDER(ByteView pem);

// parseRSAPublicKeyPEM is parseRSAPublicKeyToPKIXDER returning the parsed
// key itself, with the same errors.
Result<crypto::RsaPublicKey> parseRSAPublicKeyPEM(ByteView pem);

// parseRSAPublicKeyDERToPKIXDER is the same for DER bytes without PEM; an
// unreadable key is "invalid public key der".
using encrypt::parseRSAPublicKeyDERToPKIXDER;

// parseRSAPublicKeyPKIXDER parses PKIX DER holding an RSA key; the parser's
// error is returned as is, another key type is "public key is not rsa".
using encrypt::parseRSAPublicKeyPKIXDER;

// rsaOAEPWrapAlgAndHashNew maps "RSAES_OAEP_SHA_256" to wrap code 16 with
// SHA-256; every other name is an error. rsaOAEPFixedDEKKeyWrapper wraps a
// data key supplied by the caller.
using encrypt::rsaOAEPFixedDEKKeyWrapper;
using encrypt::rsaOAEPWrapAlgAndHashNew;

}  // namespace qarn::worker
