// Our own vectors for the artifact and sign-block formats: every vector is a
// byte file plus a sidecar (.expect) that states how to open it and what must
// come out. The builders here regenerate the deterministic ones, so the
// checked-in files double as a byte-exact record of both formats.
//
// Sidecar lines ("key: value"):
//   open: dek | rsa          artifacts: the fixed data key, or the fixture KEK
//   plaintext: <hex>         the artifact opens to these bytes
//   signed: <hex>            the sign block parses and is the signer's block
//                            for this data (length prefix included)
//   error: <text>            the reader refuses with exactly this text
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::vectors {

struct FileVector {
  std::string name;  // file stem: <name>.bin and <name>.expect
  Bytes bytes;
  std::string expect;  // sidecar text
};

// The fixed inputs of every artifact vector.
ByteView VectorDEK();
ByteView VectorSalt();

// TestdataDir is tests/vectors/testdata in the source tree.
std::string TestdataDir();

// LoadFixtureKey reads testdata/fixture_rsa2048.pem through our PEM and
// PKCS#8 parsers. It is a test key and protects nothing.
Result<crypto::RsaPrivateKey> LoadFixtureKey();

// BuildArtifactVectors: valid artifacts with 0, 1, 2 (full) and 3 chunks and
// one refusal per reader error, all opened with the fixed DEK.
Result<std::vector<FileVector>> BuildArtifactVectors();

// BuildRsaArtifactVectors wraps the DEK under `kek` with RSA-OAEP, which is
// randomized: these are generated once and afterwards only opened.
Result<std::vector<FileVector>> BuildRsaArtifactVectors(const crypto::RsaPrivateKey& kek);

// BuildSignBlockVectors: valid blocks with and without certificate and extra
// config, made by the RSA signer with `key` (PKCS#1 v1.5 is deterministic),
// and one refusal per FromBytes error.
Result<std::vector<FileVector>> BuildSignBlockVectors(const crypto::RsaPrivateKey& key);

// ParseExpect reads a sidecar into its key/value lines.
std::map<std::string, std::string> ParseExpect(const std::string& text);

// StoredVector is one checked-in vector with its sidecar.
struct StoredVector {
  std::string name;
  Bytes bytes;
  std::map<std::string, std::string> expect;
  std::string expectText;
};

// ReadStoredVectors loads every <name>.bin of testdata/<sub> with its
// sidecar. A file without its partner, an unreadable file or an empty folder
// is reported to GoogleTest as a failure.
std::vector<StoredVector> ReadStoredVectors(const std::string& sub);

}  // namespace qarn::vectors
