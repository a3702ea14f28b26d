// fuzz_seedgen OUTDIR: writes the seed corpora of the fuzz targets into
// OUTDIR/<target>/, built with the project's own encoders so that every seed
// starts on an accepting path. Run it to regenerate fuzz/corpus.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/context.h"
#include "worker/crypto/ossl.h"
#include "worker/encrypt/artifact_sealer.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/encrypt/wrapped_dek.h"
#include "fuzz_keys.h"
#include "worker/sign/signblock.h"
#include "worker/process/frame.h"

namespace {

namespace fs = std::filesystem;
using namespace qarn;

fs::path root;

void Put(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Put(const std::string& target, const std::string& name, std::string_view text) {
  Put(target, name, AsBytes(text));
}

Bytes Frame(std::string_view meta, std::string_view body) {
  auto f = worker::EncodeFrame(meta, AsBytes(body));
  if (!f) std::abort();
  return *f;
}

std::string Request(std::string_view method, std::string_view id = "r-1") {
  return std::string(R"({"proto":"stdio-ipc","proto_version":1,"type":"request","id":")") + std::string(id) +
         R"(","method":")" + std::string(method) + R"(","content_type":"application/json"})";
}

template <typename F>
Bytes Der(F encode) {
  unsigned char* p = nullptr;
  int n = encode(&p);
  if (n <= 0) std::abort();
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::string Pem(EVP_PKEY* key, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void JsonSeeds() {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"envelope", Request("encode")},
      {"scalars", R"([1, -2.5, 3e10, 0.0001E-3, true, false, null, "", "a\"b\\c\/d\u00e9\n"])"},
      {"nested", R"({"a":{"b":{"c":[[],[{}],{"d":[1,[2,[3]]]}]}},"e":"\ud83d\ude00"})"},
      {"spaces", "  {\n  \"k\" : [ 1 , 2 ] ,\r\n  \"s\" : \"x y\\tz\"\n}\n"},
      {"utf8", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", \"\\u2028\\u0000\", -0.0e+0]"},
  };
  for (const auto& [name, doc] : docs) {
    for (const char* t : {"json_validate_fuzzer", "json_parse_fuzzer", "json_rapidjson_fuzzer"}) Put(t, name, doc);
  }
  Put("meta_fuzzer", "request", Request("encode"));
  Put("meta_fuzzer", "error_response",
      R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"x","content_type":"application/octet-stream","status":"error","error":{"code":"IPC.METHOD_NOT_FOUND","message":"method not found"}})");
  Put("meta_fuzzer", "mixed_case", R"({"ID":"7","Proto":"stdio-ipc","proto_version":1,"method":null,"x":[1,{}]})");
}

void FrameSeeds() {
  Put("frame_fuzzer", "request", Frame(Request("sign_data"), R"({"data":"CAAAAGFiY2Q="})"));
  Put("frame_fuzzer", "empty_body", Frame(Request("encode"), ""));
  Bytes extra = Frame("{}", "body");
  extra.push_back(0);
  extra.push_back(1);
  Put("frame_fuzzer", "trailing_bytes", extra);
}

void Base64Seeds() {
  Put("base64_fuzzer", "plain", EncodeBase64(AsBytes("the quick brown fox")));
  Put("base64_fuzzer", "one_pad", "YWJjZA==");
  Put("base64_fuzzer", "lines", "YWJj\r\nZGVm\nZ2g=");
  Put("base64_fuzzer", "binary", EncodeBase64(Bytes{0xff, 0xfe, 0x00, 0x3e, 0x3f}));
}

void SignBlockSeeds() {
  const Bytes sig(32, 0x5a);
  Bytes cert = ToBytes("certificate");
  AppendU32Le(cert, sign::CertificateBlockMagic);
  const sign::ExtraMap extra = {{"env", "prod"}, {"tag", "<a&b>"}};
  auto plain = sign::BuildSignBlockWithCertificateBlock(7, nullptr, {}, sig);
  auto full = sign::BuildSignBlockWithCertificateBlock(0x1122334455667788ull, &extra, cert, sig);
  auto empty_extra = sign::ExtraMap{};
  auto braces = sign::BuildSignBlockWithCertificateBlock(1, &empty_extra, {}, Bytes(3, 1));
  if (!plain || !full || !braces) std::abort();
  Put("signblock_fuzzer", "no_cert", plain->ToBytes());
  Put("signblock_fuzzer", "cert_and_extra", full->ToBytes());
  Put("signblock_fuzzer", "empty_extra", braces->ToBytes());
  // A present but empty certificate part: four zero bytes in front.
  Bytes zeroCert(4, 0);
  Append(zeroCert, plain->ToBytes());
  StoreU32Le(zeroCert.data() + zeroCert.size() - 8, static_cast<uint32_t>(zeroCert.size()));
  Put("signblock_fuzzer", "empty_cert_part", zeroCert);
}

void KeystoreSeeds(ByteView wrapped) {
  encrypt::WrappedDEKEntries entries;
  Put("keystore_fuzzer", "empty", encrypt::encodeWrappedDEKKeystore(entries));
  for (uint32_t id : {3u, 0xfffffffeu}) {
    encrypt::WrappedDEKEntry e;
    e.KeyID = id;
    e.WrappedDEKRaw = Bytes(wrapped.begin(), wrapped.end());
    e.WrappedDEKLen = static_cast<uint32_t>(wrapped.size());
    e.Wrapped = *encrypt::parseWrappedDEKBytes(wrapped);
    entries[id] = e;
  }
  Put("keystore_fuzzer", "two_entries", encrypt::encodeWrappedDEKKeystore(entries));
}

void ArtifactSeeds(ByteView wrapped) {
  struct Case {
    const char* name;
    size_t plainLen;
    uint32_t chunk;
  };
  for (const Case& c : {Case{"empty", 0, 16}, Case{"one_chunk", 10, 16}, Case{"three_chunks", 9, 4},
                        Case{"exact_chunks", 8, 4}}) {
    Bytes plain(c.plainLen);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>('a' + i);
    encrypt::SealParams p;
    p.dek = fuzz::kArtifactDek;
    p.keyID = 42;
    p.wrappedDEK = wrapped;
    p.salt = fuzz::kArtifactSalt;
    p.chunkSize = c.chunk;
    p.plaintext = plain;
    auto sealed = encrypt::sealArtifactBytes(Background(), p);
    if (!sealed) std::abort();
    Put("artifact_fuzzer", c.name, sealed->artifact);
  }
}

void KeySeeds(EVP_PKEY* key) {
  Put("private_key_fuzzer", "pkcs8.pem", Pem(key, true));
  const Bytes pkcs1 = Der([&](unsigned char** p) { return i2d_PrivateKey(key, p); });
  const Bytes pkcs8 = Der([&](unsigned char** p) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return n;
  });
  Put("private_key_fuzzer", "pkcs1.der", pkcs1);
  Put("private_key_fuzzer", "pkcs8.der", pkcs8);
  Put("private_key_fuzzer", "pkcs1.b64", EncodeBase64(pkcs1));
  Put("private_key_fuzzer", "pkcs1.pem",
      "-----BEGIN RSA PRIVATE KEY-----\n" + EncodeBase64(pkcs1) + "\n-----END RSA PRIVATE KEY-----\n");

  const Bytes pkix = Der([&](unsigned char** p) { return i2d_PUBKEY(key, p); });
  const Bytes pub1 = Der([&](unsigned char** p) { return i2d_PublicKey(key, p); });
  Put("public_key_fuzzer", "pkix.der", pkix);
  Put("public_key_fuzzer", "pkcs1.der", pub1);
  Put("public_key_fuzzer", "pkix.pem", Pem(key, false));
}

void ServeSeeds(EVP_PKEY* key) {
  const std::string wrapKey = EncodeBase64(Der([&](unsigned char** p) { return i2d_PUBKEY(key, p); }));
  const std::string dek = EncodeBase64(fuzz::kArtifactDek);
  const std::string signing = R"("signing":{"enabled":true,"key_path":"key.pem","key_id":"12","extra_config":{"a":"b"}})";
  struct Body {
    std::string name, method, json;
  };
  const std::vector<Body> bodies = {
      {"sign_data", "sign_data", R"({"data":"CAAAAGFiY2Q=","output_mode":"sign_block",)" + signing + "}"},
      {"sign_data_signed", "sign_data", R"({"data":"","overwrite_signature":true,)" + signing + "}"},
      {"encode", "encode",
       R"({"input_json":"{\"a\":[1,2]}","encryption":{"wrap_key_path":"pub.pem","key_id":9,"salt":"s"},)" + signing +
           "}"},
      {"encode_plain", "encode", R"({"input_json":"[]","encryption":{"enabled":false}})"},
      {"generate_keystore", "generate_keystore",
       R"({"keystore_path":"ks/keys.vks","encryption":{"wrap_key":")" + wrapKey + R"(","key_id":5,"dek":")" + dek +
           R"("}})"},
      // Paths a long campaign only reached late: a random data key, wrapped
      // and then saved (or not, under a file that is not a directory), an
      // encode with a wrap key given inline and its own data key, and
      // signed data returned whole.
      {"generate_keystore_random", "generate_keystore",
       R"({"keystore_path":"keys.vks","encryption":{"wrap_key_path":"pub.pem","key_id":6}})"},
      {"generate_keystore_unsavable", "generate_keystore",
       R"({"keystore_path":"key.pem/keys.vks","encryption":{"wrap_key_path":"pub.pem","key_id":7}})"},
      {"encode_inline_key", "encode",
       R"({"input_json":"{\"k\":\"v\"}","encryption":{"wrap_key":")" + wrapKey + R"(","key_id":3,"salt":"t","dek":")" +
           dek + R"("},)" + signing + "}"},
      {"sign_data_whole", "sign_data",
       R"({"data":"AAECAwQFBgc=","output_mode":"signed_data",)" + signing + "}"},
  };
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const Body& b : bodies) {
    // The method's body parser gets the body alone, the whole-request target the frame.
    Put(b.method + "_request_fuzzer", b.name, b.json);
    seeds.emplace_back(b.name, Frame(Request(b.method), b.json));
  }
  for (auto& extra : std::vector<std::pair<std::string, Bytes>>{
      {"unknown_method", Frame(Request("Encode"), "{}")},
      {"bad_version", Frame(R"({"proto":"stdio-ipc","proto_version":2,"id":"v"})", "")},
      {"missing_id", Frame(R"({"proto":"stdio-ipc","proto_version":1,"type":"request"})", "")},
       }) {
    seeds.push_back(std::move(extra));
  }
  for (const auto& [name, frame] : seeds) Put("serve_fuzzer", name, frame);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seedgen OUTDIR\n");
    return 2;
  }
  root = argv[1];
  EVP_PKEY* key = EVP_RSA_gen(1024);
  const Bytes wrapped = encrypt::serializeWrappedDEK({Bytes(16, 0xc3), 16});
  Put("wrapped_dek_fuzzer", "sha256", wrapped);
  Put("wrapped_dek_fuzzer", "empty_ct", encrypt::serializeWrappedDEK({{}, 17}));
  JsonSeeds();
  FrameSeeds();
  Base64Seeds();
  SignBlockSeeds();
  KeystoreSeeds(wrapped);
  ArtifactSeeds(wrapped);
  KeySeeds(key);
  ServeSeeds(key);
  EVP_PKEY_free(key);
  return 0;
}
