// Keys, wrappers, signers, readers and writers shared by the encryption tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/io.h"
#include "worker/crypto/ossl.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/sign/signer.h"

namespace qarn::encrypt::testing {

// RSA key generation is slow, so each size is made once per test binary.
inline const crypto::RsaPrivateKey& RsaKey(unsigned bits = 2048) {
  // The first call generates both keys, whichever size is asked for, and later calls reuse them. A
  // bits value other than 2048 returns the 1024-bit key.
  static crypto::RsaPrivateKey k2048{crypto::AdoptPKey(EVP_RSA_gen(2048))};
  static crypto::RsaPrivateKey k1024{crypto::AdoptPKey(EVP_RSA_gen(1024))};
  return bits == 2048 ? k2048 : k1024;
}

// Returns a 2048-bit key that is independent of RsaKey(), so it can stand for a key that does not
// match.
inline const crypto::RsaPrivateKey& OtherRsaKey() {
  static crypto::RsaPrivateKey k{crypto::AdoptPKey(EVP_RSA_gen(2048))};
  return k;
}

inline crypto::RsaPublicKey PublicOf(const crypto::RsaPrivateKey& k) { return crypto::RsaPublicKey{k.pkey}; }

// Encodes in two passes: i2d_PUBKEY with a null output returns the length, then the second call
// fills the buffer. That call advances the pointer it is given, so it gets the copy p.
inline Bytes PkixDer(const crypto::RsaPrivateKey& k) {
  int len = i2d_PUBKEY(k.pkey.get(), nullptr);
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(k.pkey.get(), &p);
  return out;
}

// For an RSA key i2d_PublicKey writes the bare PKCS#1 structure, without the algorithm identifier
// that PkixDer's output carries.
inline Bytes Pkcs1Der(const crypto::RsaPrivateKey& k) {
  int len = i2d_PublicKey(k.pkey.get(), nullptr);
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PublicKey(k.pkey.get(), &p);
  return out;
}

// Gives well-formed public key DER whose algorithm is not RSA. The key is new on each call, so the
// bytes differ between calls.
inline Bytes EcPkixDer() {
  crypto::PKey ec = crypto::AdoptPKey(EVP_EC_gen("P-256"));
  int len = i2d_PUBKEY(ec.get(), nullptr);
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(ec.get(), &p);
  return out;
}

// Deterministic filler. The i >> 8 term shifts each 256-byte block, so the data does not simply
// repeat: b[0] is 0, b[1] is 131, and b[256] is 1 rather than 0.
inline Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return b;
}

// FakeWrapper hands out a fixed DEK and a recognisable "wrapping"; it counts
// calls and can be told to fail.
class FakeWrapper : public KeyWrapper {
 public:
  explicit FakeWrapper(Bytes dek = Bytes(32, 0x42)) : dek_(std::move(dek)) {}
  Result<SecretBytes> GenerateDEK(const Context&) const override {
    // Counted before the error check, so a call that is told to fail still shows up in the count.
    ++generated;
    if (!generateError.empty()) return Fail(generateError);
    return SecretBytes(dek_);
  }
  Result<WrappedDEK> WrapDEK(const Context&, const WrapRequest& req) const override {
    ++wrapped;
    lastExtra = req.Extra.Fields;
    if (!wrapError.empty()) return Fail(wrapError);
    // Flipping all bits keeps the length and is its own inverse: the default DEK byte 0x42 becomes
    // 0xBD.
    Bytes ct(req.DEK.begin(), req.DEK.end());
    for (auto& b : ct) b ^= 0xFF;
    return WrappedDEK{ct, WrapAlgRSAOAEPSHA256};
  }
  std::string generateError, wrapError;
  mutable std::atomic<int> generated{0}, wrapped{0};
  mutable std::map<std::string, std::string> lastExtra;

 private:
  Bytes dek_;
};

// FakeSigner "signs" a bundle by appending a marker and the option count.
class FakeSigner : public sign::Signer {
 public:
  sign::SignAlgorithm Algorithm() const override { return sign::SignAlgorithmRSAPKCS1v15SHA256; }
  Result<Bytes> Sign(const Context&, ByteView) const override { return Fail("not supported"); }
  // With two options the result is the bundle, then "|signed", then the byte 0x02. A non-empty
  // error makes it fail with that text instead.
  Result<Bytes> SignBundle(const Context&, ByteView bundle, sign::SignOptions options) const override {
    if (!error.empty()) return Fail(error);
    Bytes out(bundle.begin(), bundle.end());
    Append(out, AsBytes("|signed"));
    out.push_back(static_cast<uint8_t>(options.size()));
    return out;
  }
  Result<Bytes> SignData(const Context&, ByteView, sign::SignOptions) const override { return Fail("not supported"); }
  Status SignFiles(const Context&, std::span<const std::string>, std::span<const std::string>,
                   sign::SignOptions) const override {
    return Fail("not supported");
  }
  Status SignFilesInDir(const Context&, const std::string&, const std::string&, sign::SignOptions) const override {
    return Fail("not supported");
  }
  std::string error;
};

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail("read failed"); }
};

// CountingWriter accepts at most `limit` bytes per call (a short write) or
// fails after `failAfter` bytes in total.
class LimitedWriter : public Writer {
 public:
  Result<size_t> Write(ByteView in) override {
    ++calls;
    // Tests the whole request, not the part that perCallLimit would let through: with failAfter 10
    // and perCallLimit 4, a first write of 12 bytes fails. A failed call raises calls but leaves
    // total and data alone.
    if (total + in.size() > failAfter) return Fail("disk full");
    size_t n = std::min(in.size(), perCallLimit);
    data.insert(data.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    total += n;
    return n;
  }
  size_t perCallLimit = SIZE_MAX;
  size_t failAfter = SIZE_MAX;
  size_t total = 0;
  int calls = 0;
  Bytes data;
};

}  // namespace qarn::encrypt::testing
