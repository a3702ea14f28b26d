// The artifact reader, with the fixed data key and salt the seed artifacts
// were sealed with, in two modes chosen by the input's first bytes:
//
//   raw:   an input that starts with the artifact magic is read as an
//          artifact, as it is (the seed corpus);
//   built: any other input describes an artifact that is then sealed under
//          the fixed key: its key id, wrapped key, chunk size and plaintext,
//          and optionally a mutation of the header plain part (format byte,
//          lengths), of the sealed header's fields, or of the chunk table
//          (records sealed under the wrong index, dropped, repeated, cut or
//          followed by bytes). Mutated fields are sealed as they are, so
//          authentication passes and the reader's later checks are reached.
//
// In both, whatever the reader opens, sealing the plaintext again with the
// same key id, wrapped key, salt and chunk size reproduces the input byte
// for byte (nonces are derived, not random), and the streaming reader, fed
// in small pieces, agrees with the in-memory one: the same plaintext or the
// same error. A built artifact with no mutation must open to its plaintext.
#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "common/context.h"
#include "common/io.h"
#include "worker/crypto/chacha20poly1305.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/encrypt/artifact_sealer.h"
#include "fuzz_check.h"
#include "fuzz_keys.h"

namespace {

using namespace qarn;

// Check runs both readers over `input` and returns whether it opened.
bool Check(ByteView input) {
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
  if (!plain) return false;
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
  return true;
}

// Take reads the description of a built artifact; past its end it reads 0.
struct Take {
  ByteView in;
  size_t at = 0;
  uint8_t U8() { return at < in.size() ? in[at++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{U8()} << (8 * i);
    return v;
  }
  ByteView Bytes(size_t n) {
    n = std::min(n, in.size() - at);
    ByteView v = in.subspan(at, n);
    at += n;
    return v;
  }
};

enum Mutation : uint8_t {
  kNone,
  kFormatByte,      // another format byte, sealed with it
  kBodyLength,      // a header body length other than 8
  kWrappedLength,   // W that disagrees with the wrapped key's own length
  kPlainLength,     // the sealed header's plaintext length off by a delta
  kChunkSize,       // the sealed header's chunk size replaced
  kRecordIndex,     // one record sealed under another index
  kDropRecord,      // one record left out
  kRepeatRecord,    // one record twice
  kCutEnd,          // the last bytes cut off
  kTrailing,        // bytes after the last record
  kMutations,
};

// Build seals the artifact the input describes.
bool Build(ByteView input, Bytes& out) {
  Take t{input};
  const uint8_t mode = t.U8();
  const Mutation mutation = static_cast<Mutation>(mode % kMutations);
  const uint32_t arg = t.U32();
  uint32_t keyID = t.U32();
  const uint8_t wrapAlg = t.U8();
  const ByteView ct = t.Bytes(t.U8());
  uint32_t chunkSize = (uint32_t{t.U8()} | uint32_t{t.U8()} << 8) % 256 + 1;
  const ByteView plain = t.Bytes(1024);
  // At most 32 records: each costs a nonce derivation per reader, and more
  // of them reach no new branch.
  chunkSize = std::max<uint32_t>(chunkSize, static_cast<uint32_t>(plain.size() / 32 + 1));
  if (mutation == kNone && keyID == 0) keyID = 1;

  const Bytes wrapped = encrypt::serializeWrappedDEK({Bytes(ct.begin(), ct.end()), wrapAlg});
  Bytes a;
  encrypt::appendU32(a, encrypt::kArtifactMagic);
  a.push_back(mutation == kFormatByte ? static_cast<uint8_t>(arg | 1) : encrypt::kArtifactFormat);
  encrypt::appendU32(a, keyID);
  encrypt::appendU32(a, mutation == kWrappedLength ? static_cast<uint32_t>(wrapped.size()) - 1 - (arg % 4)
                                                   : static_cast<uint32_t>(wrapped.size()));
  Append(a, wrapped);
  encrypt::appendU32(a, mutation == kBodyLength ? (arg == encrypt::kHeaderBodyLen ? 0 : arg) : encrypt::kHeaderBodyLen);
  const crypto::Digest hh = crypto::Sha256(a);

  auto aead = crypto::ChaCha20Poly1305::New(fuzz::kArtifactDek);
  FUZZ_CHECK(aead.has_value());
  uint32_t plainLen = static_cast<uint32_t>(plain.size());
  uint32_t sealedChunk = chunkSize;
  if (mutation == kPlainLength) plainLen += static_cast<int8_t>(arg) == 0 ? 1 : static_cast<int8_t>(arg);
  if (mutation == kChunkSize) sealedChunk = arg % 3 == 0 ? 0 : arg;
  auto h = encrypt::sealHeader(*aead, fuzz::kArtifactDek, fuzz::kArtifactSalt, sealedChunk, hh, plainLen);
  FUZZ_CHECK(h.has_value());
  Append(a, h->ciphertext);
  Append(a, h->tag);

  const uint64_t n = encrypt::chunkCount(plain.size(), chunkSize);
  const uint64_t target = n == 0 ? 0 : (arg >> 8) % n + 1;  // the record a mutation hits
  for (uint64_t i = 1; i <= n; ++i) {
    if (mutation == kDropRecord && i == target) continue;
    const uint64_t off = (i - 1) * chunkSize;
    const ByteView chunk = plain.subspan(off, std::min<uint64_t>(chunkSize, plain.size() - off));
    uint32_t index = static_cast<uint32_t>(i);
    if (mutation == kRecordIndex && i == target) index = static_cast<uint32_t>(i + 1 + (arg % 3));
    Bytes rec(chunk.size() + encrypt::kTagLen);
    FUZZ_CHECK(encrypt::sealUnit(*aead, fuzz::kArtifactDek, fuzz::kArtifactSalt, hh, index, chunk, rec).has_value());
    Append(a, rec);
    if (mutation == kRepeatRecord && i == target) Append(a, rec);
  }
  if (mutation == kCutEnd) a.resize(a.size() - std::min<size_t>(a.size(), (arg % 40) + 1));
  if (mutation == kTrailing) a.insert(a.end(), (arg % 5) + 1, static_cast<uint8_t>(arg >> 8));
  out = std::move(a);
  return mutation == kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input = fuzz::Input(data, size);
  const auto magic = encrypt::encodeU32LE(encrypt::kArtifactMagic);
  if (input.size() >= 4 && std::equal(magic.begin(), magic.end(), input.begin())) {
    Check(input);
    return 0;
  }
  Bytes built;
  const bool intact = Build(input, built);
  const bool opened = Check(built);
  if (intact) FUZZ_CHECK(opened);
  return 0;
}
