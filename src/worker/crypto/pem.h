// PEM decoding: the first "-----BEGIN ...-----" block of a text.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace qarn::crypto {

// DecodeFirstPemBlock returns the decoded bytes of the first PEM block in
// `text`. Text in front of the block is skipped; the block's label and any
// headers are not examined. The bytes are treated as secret (the block may
// hold a private key). Fails with "no pem block found" when no complete block
// can be read.
Result<SecretBytes> DecodeFirstPemBlock(ByteView text);

}  // namespace qarn::crypto
