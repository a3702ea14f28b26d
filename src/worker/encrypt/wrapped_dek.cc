/*
 * Converts a wrapped key to and from its byte form. With code 16 and a 256-byte ciphertext the
 * header is 10 00 01 00 00 in hex and the whole takes 261 bytes.
 */
#include "worker/encrypt/wrapped_dek.h"

namespace qarn::encrypt {

Bytes serializeWrappedDEK(const WrappedDEK& w) {
  Bytes out;
  out.reserve(kWrappedDEKHeaderLen + w.Ct.size());
  out.push_back(w.WrapAlg);
  AppendU32Le(out, static_cast<uint32_t>(w.Ct.size()));
  Append(out, w.Ct);
  return out;
}

Result<WrappedDEK> parseWrappedDEKBytes(ByteView data) {
  ByteReader r(data);
  WrappedDEK out;
  uint32_t len = 0;
  ByteView ct;
  if (!r.U8(&out.WrapAlg) || !r.U32Le(&len) || !r.Bytes(len, &ct)) return Fail(UnexpectedEofError());
  if (!r.empty()) return Fail("invalid wrapped_dek encoding");
  out.Ct.assign(ct.begin(), ct.end());
  return out;
}

}  // namespace qarn::encrypt
