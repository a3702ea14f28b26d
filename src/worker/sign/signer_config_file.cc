/*
 * Reads and writes the JSON text that carries a signer's RSA key. Loading goes from path to bytes
 * to a parsed document, which is tried as the nested form first and as the flat one second. The
 * RSA loader builds on that: it takes the resulting record, decrypts the key text if the record
 * says so, and parses it.
 */
#include "worker/sign/signer_config_file.h"

#include "worker/json/decode.h"
#include "worker/json/reader.h"
#include "worker/json/writer.h"
#include "platform/file.h"
#include "worker/sign/encryption_key.h"

namespace qarn::sign {
namespace {

Status decodeValues(const json::Value& v, SignerConfigFileValues& out) {
  return json::DecodeObject(v, {json::Bind("private_key", &out.privateKey), json::Bind("public_key", &out.publicKey),
                                json::Bind("encrypted", &out.encrypted)});
}

// A nested record holding only "encrypted": true counts as set, while one holding only
// "encrypted": false looks like an empty one.
bool anySet(const SignerConfigFileValues& v) {
  return !v.privateKey.empty() || !v.publicKey.empty() || v.encrypted;
}

}  // namespace

Result<SignerConfigFileValues> loadSignerConfigFromFile(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) return Fail(content.error());
  const SecretBytes text(std::move(*content));  // the file may hold a key in clear
  return loadSignerConfigFromBytes(text.view());
}

Result<SignerConfigFileValues> loadSignerConfigFromBytes(ByteView content) {
  auto doc = json::Parse(AsChars(content));
  if (!doc) return Fail(doc.error());

  SignerConfigFileValues nested;
  Status st = json::DecodeObject(*doc, {json::Field{"signer", [&nested](const json::Value& v) {
                                                      return decodeValues(v, nested);
                                                    }}});
  // A nested decoding error is not returned: like a "signer" object that sets nothing, it leads on
  // to the flat form.
  if (st && anySet(nested)) return nested;

  SignerConfigFileValues flat;
  if (auto fst = decodeValues(*doc, flat); !fst) return Fail(fst.error());
  return flat;
}

std::string EncodeSignerConfigFile(const SignerConfigFileValues& values, bool flat) {
  const std::string_view indent = flat ? "  " : "    ";
  std::string out;
  // Room for everything up front: a regrowth would leave a copy of the key
  // text behind in freed memory.
  out.reserve(2 * (values.privateKey.size() + values.publicKey.size()) + 128);
  // The fixed text appended from here comes to at most 90 characters, quotes included (nested form
  // with "false"), so the 128 reserved beyond the key texts covers it.
  out += flat ? "{\n" : "{\n  \"signer\": {\n";
  out += indent;
  out += "\"private_key\": ";
  json::AppendQuoted(out, values.privateKey);
  out += ",\n";
  out += indent;
  out += "\"public_key\": ";
  json::AppendQuoted(out, values.publicKey);
  out += ",\n";
  out += indent;
  out += values.encrypted ? "\"encrypted\": true\n" : "\"encrypted\": false\n";
  out += flat ? "}\n" : "  }\n}\n";
  return out;
}

Result<crypto::RsaPrivateKey> loadRSAPrivateKeyFromConfigFile(const std::string& path) {
  auto values = loadSignerConfigFromFile(path);
  if (!values) return Fail(values.error());
  if (!values->encrypted) return ParseRSAPrivateKey(values->privateKey);
  auto plain = DecryptString(values->privateKey);
  if (!plain) return Fail(plain.error());
  return ParseRSAPrivateKey(AsChars(plain->view()));
}

}  // namespace qarn::sign
