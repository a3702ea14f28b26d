// signingBody: the signing section shared by the request bodies of encode and
// sign_data, its JSON binding and its validation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error.h"
#include "worker/json/decode.h"
#include "worker/json/value.h"
#include "worker/process/meta.h"

namespace qarn::worker {

// signingBody is the "signing" object of a request body.
struct signingBody {
  bool Enabled = false;                                             // "enabled"
  std::string KeyPath;                                              // "key_path": PEM private key file
  std::string KeyID;                                                // "key_id": decimal text, not a number
  std::optional<std::map<std::string, std::string>> ExtraConfig;  // "extra_config": absent/null = empty
  std::string CertificateBlock;                                     // "certificate_block": Base64, optional
};

// decodeSigningBody decodes the "signing" member with the request body rules:
// null leaves the section absent, a section given twice merges into the first
// (later keys win), and a value of the wrong JSON type anywhere inside (a
// number for "key_id", a number inside "extra_config") is an error, which the
// body parser reports as "invalid request body".
Status decodeSigningBody(const json::Value& v, std::optional<signingBody>* out);

// BindSigningBody is the json::Field for a "signing" member.
inline json::Field BindSigningBody(std::string_view name, std::optional<signingBody>* out) {
  return json::Field{name, [out](const json::Value& v) { return decodeSigningBody(v, out); }};
}

// parseSigningKeyID accepts one or more ASCII decimal digits (leading zeros
// allowed; no sign, space or prefix) whose value is at most 4294967295.
std::optional<uint32_t> parseSigningKeyID(std::string_view text);

// parseEnabledLocalSigningBody validates a signing section that must be
// present and enabled, and returns its key id. Checks, in order: "missing
// signing", "signing.enabled must be true", "missing signing.key_path",
// "missing signing.key_id", "invalid signing.key_id", then an absent
// extra_config becomes an empty map in the record, then "invalid
// signing.certificate_block" (not standard Base64). All failures are
// IPC.INVALID_PARAMS. No file is touched.
ipcResult<uint32_t> parseEnabledLocalSigningBody(std::optional<signingBody>& signing);

}  // namespace qarn::worker
