// ParseWrappedDEKKeystoreBytes on arbitrary bytes. Accepted files re-encode
// to a file that parses to the same entries; a file already in ascending key
// order re-encodes to its own bytes.
#include <cstddef>
#include <cstdint>

#include "worker/encrypt/keystore_file.h"
#include "fuzz_check.h"

namespace {

bool SameEntries(const qarn::encrypt::WrappedDEKEntries& a, const qarn::encrypt::WrappedDEKEntries& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    const auto& x = ia->second;
    const auto& y = ib->second;
    if (ia->first != ib->first || x.KeyID != y.KeyID || x.WrappedDEKLen != y.WrappedDEKLen ||
        x.WrappedDEKRaw != y.WrappedDEKRaw || x.Wrapped.Ct != y.Wrapped.Ct || x.Wrapped.WrapAlg != y.Wrapped.WrapAlg) {
      return false;
    }
  }
  return true;
}

bool Ascending(const uint8_t* data, size_t size) {
  // Walk the entry headers of an accepted file in file order.
  size_t p = qarn::encrypt::kKeystoreHeaderLen;
  uint32_t last = 0;
  while (p < size) {
    const uint32_t id = qarn::LoadU32Le(data + p);
    const uint32_t m = qarn::LoadU32Le(data + p + 4);
    if (id <= last) return false;
    last = id;
    p += 8 + m;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  auto parsed = encrypt::ParseWrappedDEKKeystoreBytes(input);
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->magic == LoadU32Le(data));
  FUZZ_CHECK(parsed->version == encrypt::kKeystoreVersion);
  FUZZ_CHECK(LoadU32Le(data + 5) == parsed->entries.size());
  for (const auto& [id, e] : parsed->entries) {
    FUZZ_CHECK(id != 0 && e.KeyID == id);
    FUZZ_CHECK(e.WrappedDEKLen == e.WrappedDEKRaw.size());
    FUZZ_CHECK(encrypt::serializeWrappedDEK(e.Wrapped) == e.WrappedDEKRaw);
  }

  const Bytes encoded = encrypt::encodeWrappedDEKKeystore(parsed->entries);
  auto again = encrypt::ParseWrappedDEKKeystoreBytes(encoded);
  FUZZ_CHECK(again.has_value(), "%s", again ? "" : again.error().message.c_str());
  FUZZ_CHECK(SameEntries(parsed->entries, again->entries));
  if (Ascending(data, size)) FUZZ_CHECK(encoded == Bytes(input.begin(), input.end()));
  return 0;
}
