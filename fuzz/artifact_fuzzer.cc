// The artifact reader on arbitrary bytes, with the fixed data key and salt
// the seed artifacts were sealed with. Whatever it opens, sealing the
// plaintext again with the same key id, wrapped key, salt and chunk size
// reproduces the input byte for byte (nonces are derived, not random). The
// streaming reader, fed in small pieces, must agree with the in-memory one:
// the same plaintext or the same error.
#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "common/context.h"
#include "common/io.h"
#include "crypto/chacha20poly1305.h"
#include "encrypt/artifact_format.h"
#include "encrypt/artifact_reader.h"
#include "encrypt/artifact_sealer.h"
#include "fuzz_check.h"
#include "fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  auto header = encrypt::ParseArtifactHeader(input);
  auto plain = encrypt::OpenArtifact(fuzz::kArtifactDek, fuzz::kArtifactSalt, input);
  {
    // Reads of at most 7 bytes: every read boundary the stream can meet.
    struct Trickle : Reader {
      explicit Trickle(ByteView d) : in(d) {}
      Result<size_t> Read(std::span<uint8_t> out) override { return in.Read(out.first(std::min<size_t>(out.size(), 7))); }
      ViewReader in;
    } trickle(input);
    BytesWriter streamed;
    auto st = encrypt::OpenArtifactTo(fuzz::kArtifactDek, fuzz::kArtifactSalt, trickle, streamed);
    FUZZ_CHECK(st.has_value() == plain.has_value());
    if (plain) FUZZ_CHECK(streamed.bytes() == *plain);
    else FUZZ_CHECK(st.error().message == plain.error().message);
  }
  if (!plain) return 0;
  FUZZ_CHECK(header.has_value());

  auto aead = crypto::ChaCha20Poly1305::New(fuzz::kArtifactDek);
  FUZZ_CHECK(aead.has_value());
  auto body = encrypt::openHeader(*aead, fuzz::kArtifactDek, fuzz::kArtifactSalt, header->headerHash,
                                  input.subspan(header->plainPartLen, 24));
  FUZZ_CHECK(body.has_value());
  FUZZ_CHECK(body->plainLen == plain->size() && body->chunkSize >= 1);

  encrypt::SealParams p;
  p.dek = fuzz::kArtifactDek;
  p.keyID = header->keyID;
  const Bytes wrapped = encrypt::serializeWrappedDEK(header->wrapped);
  p.wrappedDEK = wrapped;
  p.salt = fuzz::kArtifactSalt;
  p.chunkSize = body->chunkSize;
  p.plaintext = *plain;
  auto sealed = encrypt::sealArtifactBytes(Background(), p);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(sealed->artifact == Bytes(input.begin(), input.end()));
  return 0;
}
