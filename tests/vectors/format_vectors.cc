/*
 * Builds test vectors for the artifact and sign-block formats and loads the stored ones back. Good
 * samples come from the real writer and signer run on fixed inputs; the refusals are mostly such
 * samples with bytes flipped, overwritten, cut off or moved so that one chosen check trips. Each
 * sample is paired with sidecar text in "key: value" lines, which ParseExpect later splits apart
 * again. The builders stop at the first failing step and return its error, while ReadStoredVectors
 * reports problems to GoogleTest and carries on with whatever it could read.
 */
#include "vectors/format_vectors.h"

#include <filesystem>
#include <set>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_private_key.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/artifact_sealer.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "worker/encrypt/wrapped_dek.h"
#include "platform/file.h"
#include "worker/sign/rsa_signer.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer.h"
#include "support/testutil.h"

namespace qarn::vectors {
namespace {

using testing::Hex;

// Must not be 0, which the reader refuses outright. The tampered-key-id vector stores 7 + 1 = 8,
// still an acceptable id, so it gets as far as header authentication.
constexpr uint32_t kKeyID = 7;
// Tiny on purpose: ten bytes of plaintext already give two full chunks and a short last one.
constexpr uint32_t kChunkSize = 4;
constexpr std::string_view kThreeChunks = "vectors!!!";  // 4 + 4 + 2

// A stand-in wrapped key: the DEK-based reader parses it but never unwraps it.
Bytes placeholderWrappedDEK() {
  encrypt::WrappedDEK w;
  w.WrapAlg = encrypt::WrapAlgRSAOAEPSHA256;
  // Constant filler instead of a real ciphertext keeps the artifacts reproducible byte for byte.
  w.Ct = Bytes(16, 0xC5);
  return encrypt::serializeWrappedDEK(w);
}

// MemoryWriter collects what an artifact writer produces.
class MemoryWriter : public Writer {
 public:
  // Takes the whole input and reports its full length, so the artifact writer never sees a short
  // write.
  Result<size_t> Write(ByteView in) override {
    Append(out, in);
    return in.size();
  }
  Bytes out;
};

// Nothing here is random: data key, salt, key id and chunk size are all fixed, so equal arguments
// must give equal bytes. MatchRegeneration relies on that.
Result<Bytes> seal(std::string_view plaintext, ByteView wrapped, uint32_t chunkSize = kChunkSize) {
  encrypt::SealParams p;
  p.dek = VectorDEK();
  p.keyID = kKeyID;
  p.wrappedDEK = wrapped;
  p.salt = VectorSalt();
  p.chunkSize = chunkSize;
  p.plaintext = AsBytes(plaintext);
  // The streaming writer is the one that lets a zero chunk size through for
  // an empty plaintext, which the reader must refuse.
  MemoryWriter w;
  // The returned digest only serves as a success check; the artifact itself has been collected in
  // w.out.
  auto digest = encrypt::writeArtifact(Background(), w, p);
  if (!digest) return Fail(digest.error());
  return w.out;
}

// An empty plaintext still yields the line "plaintext: " with its trailing space. ParseExpect
// needs that space to find the separator, so it must survive in the stored file.
std::string expectOk(std::string_view open, std::string_view plaintext) {
  return "open: " + std::string(open) + "\nplaintext: " + Hex(AsBytes(plaintext)) + "\n";
}
std::string expectError(std::string_view open, std::string_view error) {
  return "open: " + std::string(open) + "\nerror: " + std::string(error) + "\n";
}

// Works on its own copy, so one good artifact can feed many broken ones. The mask must be nonzero
// or nothing changes, and `at` is not bounds-checked.
Bytes withByte(Bytes b, size_t at, uint8_t xorMask) {
  b[at] ^= xorMask;
  return b;
}
// Overwrites the four bytes at..at+3 in little-endian order without changing the size; all four
// must lie inside the buffer.
Bytes withU32(Bytes b, size_t at, uint32_t v) {
  StoreU32Le(b.data() + at, v);
  return b;
}
Bytes firstBytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

}  // namespace

ByteView VectorDEK() {
  // The static buffer keeps the returned view valid for the rest of the program. The key is the 32
  // bytes 00 to 1f.
  static const Bytes dek = testing::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return dek;
}

// The view points into a string literal, so it stays valid too. Changing the salt or the key
// invalidates every stored artifact, the RSA-wrapped ones included.
ByteView VectorSalt() { return AsBytes("qarn-vector-salt"); }

std::string TestdataDir() { return QARN_VECTORS_TESTDATA; }

Result<crypto::RsaPrivateKey> LoadFixtureKey() {
  auto text = platform::ReadFile(TestdataDir() + "/fixture_rsa2048.pem");
  if (!text) return Fail(text.error());
  auto der = crypto::DecodeFirstPemBlock(*text);
  if (!der) return Fail(der.error());
  // The parser reads through a view into `der`, which therefore has to stay alive during this
  // call.
  auto key = crypto::ParsePkcs8PrivateKeyDer(der->view());
  if (!key) return Fail(key.error());
  // PKCS#8 can carry keys of other algorithms, so the type is checked before the key is wrapped as
  // an RsaPrivateKey.
  if (!crypto::IsRsaKey(key->get())) return Fail("fixture key is not rsa");
  return crypto::RsaPrivateKey{std::move(*key)};
}

Result<std::vector<FileVector>> BuildArtifactVectors() {
  const Bytes wrapped = placeholderWrappedDEK();
  auto empty = seal("", wrapped);
  auto one = seal("abc", wrapped);
  auto two = seal("12345678", wrapped);
  auto three = seal(kThreeChunks, wrapped);
  // Only the empty plaintext gets past the writer with chunk size 0. The result has a properly
  // authenticated header, so the reader's own chunk-size check is what refuses it.
  auto zeroChunk = seal("", wrapped, 0);
  for (auto* r : {&empty, &one, &two, &three, &zeroChunk}) {
    if (!*r) return Fail(r->error());
  }
  // Most refusals below derive from this artifact, since it has full chunks to swap as well as a
  // short last one.
  const Bytes& a = *three;
  // Offsets in the three-chunk artifact.
  const size_t plainPart = encrypt::kHeaderPlainFixedLen + wrapped.size();
  // The layout is plain header, sealed header, then one record per chunk. The plain header ends
  // with the 4-byte header body length, at plainPart - 4, and the sealed header ends with its tag.
  const size_t sealedHeaderEnd = plainPart + encrypt::kSealedHeaderLen;
  // Size of a full chunk's record, ciphertext plus tag. It holds for chunks 1 and 2 only; the last
  // record is 2 + kTagLen bytes.
  const size_t record = kChunkSize + encrypt::kTagLen;
  const size_t chunk1 = sealedHeaderEnd, chunk2 = chunk1 + record;

  // A header whose wrapped key claims more bytes than W gives it.
  Bytes badWrapped = wrapped;
  // The inner length sits behind the one-byte algorithm code. It should be 16, the size of Ct, but
  // is set to the size of the whole serialized key, which also counts the code and the length
  // itself.
  StoreU32Le(badWrapped.data() + 1, static_cast<uint32_t>(wrapped.size()));
  Bytes badWrappedArtifact = encrypt::buildHeaderPlainPart(kKeyID, badWrapped);
  Append(badWrappedArtifact, ByteView(a).subspan(plainPart));

  Bytes swapped = a;
  // Both copies read from the untouched `a`, so no temporary is needed. The records are equally
  // long, which leaves every other offset in place. Chunk nonces depend on the index, so the swap
  // is noticed at chunk 1 already.
  std::copy(a.begin() + chunk2, a.begin() + chunk2 + record, swapped.begin() + chunk1);
  std::copy(a.begin() + chunk1, a.begin() + chunk1 + record, swapped.begin() + chunk2);

  Bytes trailing = a;
  trailing.push_back(0);

  // The expected errors also pin down the order of the reader's checks. Key id 0 is refused as
  // such, while id 8 fails only at header authentication, which shows that the plain fields are
  // bound to the sealed header. Cutting off exactly 2 + kTagLen bytes removes the whole last
  // record and ends the file on a record boundary, yet it must still count as truncated. Flipping
  // the final byte of chunk 2's record hits its tag, and the error must name that chunk rather
  // than its neighbour.
  std::vector<FileVector> v = {
      {"ok-0-chunks", *empty, expectOk("dek", "")},
      {"ok-1-chunk", *one, expectOk("dek", "abc")},
      {"ok-2-full-chunks", *two, expectOk("dek", "12345678")},
      {"ok-3-chunks", a, expectOk("dek", kThreeChunks)},
      {"bad-magic", withByte(a, 0, 0x01), expectError("dek", "invalid artifact magic")},
      {"unsupported-format", withByte(a, 4, 0x01), expectError("dek", "unsupported artifact format")},
      {"key-id-0", withU32(a, encrypt::kKeyIDOffset, 0), expectError("dek", "invalid key id")},
      {"truncated-magic", firstBytes(a, 3), expectError("dek", "artifact truncated")},
      {"truncated-header", firstBytes(a, encrypt::kWrappedOffset + 3), expectError("dek", "artifact truncated")},
      {"truncated-header-body-length", firstBytes(a, plainPart - 1), expectError("dek", "artifact truncated")},
      {"wrapped-key-length-mismatch", badWrappedArtifact, expectError("dek", "invalid wrapped key")},
      {"header-body-length-9", withU32(a, plainPart - 4, 9), expectError("dek", "invalid header body length")},
      {"tampered-key-id", withU32(a, encrypt::kKeyIDOffset, kKeyID + 1),
       expectError("dek", "header authentication failed")},
      {"tampered-wrapped-key", withByte(a, encrypt::kWrappedOffset + 6, 0x01),
       expectError("dek", "header authentication failed")},
      {"bad-header-ciphertext", withByte(a, plainPart, 0x01), expectError("dek", "header authentication failed")},
      {"bad-header-tag", withByte(a, sealedHeaderEnd - 1, 0x80), expectError("dek", "header authentication failed")},
      {"truncated-sealed-header", firstBytes(a, sealedHeaderEnd - 1), expectError("dek", "artifact truncated")},
      {"chunk-size-0", *zeroChunk, expectError("dek", "invalid chunk size")},
      {"bad-chunk-1-ciphertext", withByte(a, chunk1, 0x01), expectError("dek", "chunk 1 authentication failed")},
      {"bad-chunk-2-tag", withByte(a, chunk2 + record - 1, 0x01), expectError("dek", "chunk 2 authentication failed")},
      {"bad-last-chunk-tag", withByte(a, a.size() - 1, 0x01), expectError("dek", "chunk 3 authentication failed")},
      {"swapped-chunks", swapped, expectError("dek", "chunk 1 authentication failed")},
      {"truncated-chunk", firstBytes(a, a.size() - 1), expectError("dek", "artifact truncated")},
      {"missing-last-chunk", firstBytes(a, a.size() - (2 + encrypt::kTagLen)),
       expectError("dek", "artifact truncated")},
      {"trailing-data", trailing, expectError("dek", "trailing data after artifact")},
  };
  return v;
}

Result<std::vector<FileVector>> BuildRsaArtifactVectors(const crypto::RsaPrivateKey& kek) {
  const crypto::RsaPublicKey pub{kek.pkey};
  std::vector<FileVector> v;
  // The order matters: v[0], the SHA-256 variant, is the base for the refusals below. Each row
  // pairs a wrap code with the hash it stands for, and the two must agree or the artifact cannot
  // be unwrapped.
  for (auto [name, alg, hash] : {std::tuple{"rsa-ok-oaep-sha256", encrypt::WrapAlgRSAOAEPSHA256, &crypto::Sha256Md},
                                 std::tuple{"rsa-ok-oaep-sha1", encrypt::WrapAlgRSAOAEPSHA1, &crypto::Sha1Md}}) {
    auto w = encrypt::rsaOAEPWrapDEK(pub, hash, alg, VectorDEK());
    if (!w) return Fail(w.error());
    auto a = seal(kThreeChunks, encrypt::serializeWrappedDEK(*w));
    if (!a) return Fail(a.error());
    v.push_back({name, *a, expectOk("rsa", kThreeChunks)});
  }
  // The wrap code sits right after W; the header is never authenticated
  // before the key is unwrapped, so these fail at the unwrap.
  const size_t algAt = encrypt::kWrappedOffset;
  const Bytes a = v[0].bytes;  // a copy: v grows below
  // The two flips of the code byte differ in effect: mask 0x03 gives a code the reader does not
  // know, while 0x01 gives one it accepts but whose unwrap then fails.
  v.push_back({"rsa-unsupported-wrap-alg", withByte(a, algAt, 0x03), expectError("rsa", "unsupported wrap algorithm")});
  v.push_back({"rsa-wrong-oaep-hash", withByte(a, algAt, 0x01), expectError("rsa", "dek unwrap failed")});
  // Skips the code and length in front, so the flip lands in the eleventh byte of the RSA
  // ciphertext.
  v.push_back({"rsa-damaged-wrapped-key", withByte(a, algAt + encrypt::kWrappedDEKHeaderLen + 10, 0x01),
               expectError("rsa", "dek unwrap failed")});
  return v;
}

namespace {

// blockBytes serializes a block from explicit fields (lengths as given, not
// recomputed), so broken blocks can be written as easily as good ones.
Bytes blockBytes(ByteView cert, bool certField, ByteView extra, ByteView sig, uint32_t total, uint32_t magic,
                 uint32_t sigLen, uint32_t extraLen, uint32_t certLen) {
  sign::SignBlock b;
  b.Cert.assign(cert.begin(), cert.end());
  b.CertLength = certLen;
  b.hasCertField = certField;
  b.ExtraConfig.assign(extra.begin(), extra.end());
  b.ExtraConfigLength = extraLen;
  b.Signature.assign(sig.begin(), sig.end());
  b.LengthOfSign = sigLen;
  // Any fixed id will do, but it has to stay constant for the bytes to be reproducible.
  b.SignID = 0x0102030405060708;
  b.TotalLength = total;
  b.MagicNumber = magic;
  return b.ToBytes();
}

std::string expectSigned(ByteView data) { return "signed: " + Hex(data) + "\n"; }
std::string expectBlockError(std::string_view error) { return "error: " + std::string(error) + "\n"; }

Bytes certificateBlock(size_t bodyLen) {
  // The magic comes last, after the filler, so a body of 12 gives a block of 16 bytes.
  Bytes c(bodyLen, 0xCE);
  AppendU32Le(c, sign::CertificateBlockMagic);
  return c;
}

}  // namespace

Result<std::vector<FileVector>> BuildSignBlockVectors(const crypto::RsaPrivateKey& key) {
  // The data as handed to the signer, already carrying its length prefix.
  const std::string_view body = "data covered by the sign block";
  Bytes data;
  // The prefix counts itself: 4 + 30 body bytes = 34. The signature covers only what follows these
  // four bytes.
  AppendU32Le(data, static_cast<uint32_t>(4 + body.size()));
  Append(data, AsBytes(body));
  // The quotes in the second value make the stored JSON depend on escaping, and the map's sorted
  // keys fix the order of the entries.
  const std::map<std::string, std::string> extra = {{"env", "test"}, {"owner", "vectors \"q\""}};
  const Bytes cert = certificateBlock(12);

  // Valid blocks come from the RSA signer itself, in sign-block output mode.
  // An empty extra config stores no JSON at all.
  std::vector<FileVector> v;
  struct Valid {
    const char* name;
    std::map<std::string, std::string> extra;
    Bytes cert;
  };
  for (const Valid& c : {Valid{"ok-plain", {}, {}}, Valid{"ok-extra", extra, {}}, Valid{"ok-cert", {}, cert},
                         Valid{"ok-cert-extra", extra, cert}}) {
    sign::rsaPKCS1v15SHA256Signer signer(ExtraConfig{c.extra}, c.cert, key, 42);
    const sign::SignOption blockOnly[] = {sign::WithSignOutput(sign::SignOutputSignBlock)};
    auto blk = signer.SignData(Background(), data, blockOnly);
    if (!blk) return Fail(blk.error());
    v.push_back({c.name, *blk, expectSigned(data)});
  }

  const Bytes sig(8, 0x5A);  // refusals never get as far as the signature
  const ByteView noExtra;
  const uint32_t m = sign::SignBlockMagic;
  // Good layout without certificate: 4 + 8 + 4 + 8 + 4 + 4 = 32 bytes.
  const Bytes good = blockBytes({}, false, noExtra, sig, 32, m, 8, 0, 0);
  Bytes prefixed = {0x00};
  Append(prefixed, good);
  Bytes magicOnly;
  AppendU32Le(magicOnly, m);
  Bytes totalAndMagic = {1, 2, 3, 4};
  // The total matches the real 12 bytes, so the size comparison passes and the block fails because
  // only 4 bytes remain for the 8-byte sign id.
  AppendU32Le(totalAndMagic, 12);
  AppendU32Le(totalAndMagic, m);
  Bytes idTotalMagic;
  AppendU64Le(idTotalMagic, 1);
  // Again the total is right, 8 + 4 + 4 = 16, but nothing is left in front of the id for the
  // signature length.
  AppendU32Le(idTotalMagic, 16);
  AppendU32Le(idTotalMagic, m);
  // A signature that fills everything in front of its length field leaves no
  // room for the extra-config length.
  Bytes noExtraLength(sig);
  AppendU32Le(noExtraLength, 8);
  AppendU64Le(noExtraLength, 1);
  AppendU32Le(noExtraLength, 28);
  AppendU32Le(noExtraLength, m);
  Bytes junkInFront = {0xAA, 0xBB};
  Append(junkInFront, good);
  // The total is raised to 32 + 2 = 34 to match the new size. The two extra bytes are then taken
  // for the certificate part, too short for its 4-byte length field.
  StoreU32Le(junkInFront.data() + junkInFront.size() - 8, 34);

  // Each length is wrong by as little as possible. The last four fields take 4 + 8 + 4 + 4 = 20
  // bytes, which leaves 12 of 32 for the signature, so 13 is one too many. With an 8-byte
  // signature nothing is left in front of the extra-config length, so a length of 1 already fails.
  // A certificate adds its own size plus a 4-byte length: 32 + 4 + 8 = 44, or 40 for the 4-byte
  // one. Claiming 7 for 8 bytes breaks the length check, while the last two state true lengths and
  // fail on content.
  v.insert(v.end(), {
      {"size-3-bytes", Bytes{0x99, 0x00, 0x4B}, expectBlockError("invalid sign block size")},
      {"size-magic-only", magicOnly, expectBlockError("invalid sign block size")},
      {"bad-magic", withByte(good, good.size() - 1, 0x01), expectBlockError("invalid magic number")},
      {"total-length-too-large", withU32(good, good.size() - 8, 33),
       expectBlockError("invalid data size, expect 33, got 32")},
      {"data-in-front", prefixed, expectBlockError("invalid data size, expect 32, got 33")},
      {"size-no-sign-id", totalAndMagic, expectBlockError("invalid sign block size")},
      {"size-no-signature-length", idTotalMagic, expectBlockError("invalid sign block size")},
      {"signature-length-0", blockBytes({}, false, noExtra, {}, 24, m, 0, 0, 0),
       expectBlockError("invalid signature length")},
      {"signature-length-too-large", blockBytes({}, false, noExtra, sig, 32, m, 13, 0, 0),
       expectBlockError("invalid signature length")},
      {"size-no-extra-config-length", noExtraLength, expectBlockError("invalid sign block size")},
      {"extra-config-length-too-large", blockBytes({}, false, noExtra, sig, 32, m, 8, 1, 0),
       expectBlockError("invalid extra config length")},
      {"certificate-length-field-short", junkInFront, expectBlockError("invalid certificate length")},
      {"certificate-length-mismatch", blockBytes(certificateBlock(4), true, noExtra, sig, 44, m, 8, 0, 7),
       expectBlockError("invalid certificate length")},
      {"certificate-block-size", blockBytes(Bytes{1, 2, 3, 4}, true, noExtra, sig, 40, m, 8, 0, 4),
       expectBlockError("invalid certificate block size")},
      {"certificate-block-magic", blockBytes(Bytes(8, 0xCE), true, noExtra, sig, 44, m, 8, 0, 8),
       expectBlockError("invalid certificate block magic")},
  });
  return v;
}

std::map<std::string, std::string> ParseExpect(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; `pos` then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first ": ", so a value may contain the separator itself. Lines without one are
    // skipped, and a repeated key keeps its last value.
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

std::vector<StoredVector> ReadStoredVectors(const std::string& sub) {
  const std::string dir = TestdataDir() + "/" + sub;
  // Sorted sets give a stable order whatever the directory listing returns, and comparing them
  // finds partners missing on either side.
  std::set<std::string> bins, expects;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened yields no entries instead of an exception, and the
  // check after the loop reports it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto& p = e.path();
    if (p.extension() == ".bin") bins.insert(p.stem().string());
    if (p.extension() == ".expect") expects.insert(p.stem().string());
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  EXPECT_EQ(bins, expects) << dir << ": every .bin needs a .expect and the other way round";
  std::vector<StoredVector> out;
  for (const auto& name : bins) {
    auto bytes = platform::ReadFile(dir + "/" + name + ".bin");
    auto expect = platform::ReadFile(dir + "/" + name + ".expect");
    // A .bin without its sidecar ends up here as well. It is skipped so that the remaining vectors
    // are still tested.
    if (!bytes || !expect) {
      ADD_FAILURE() << dir << "/" << name << ": unreadable";
      continue;
    }
    std::string text(AsChars(*expect));
    out.push_back({name, std::move(*bytes), ParseExpect(text), text});
  }
  // Without this, a test looping over the result would pass without having checked anything.
  EXPECT_FALSE(out.empty()) << dir;
  return out;
}

}  // namespace qarn::vectors
