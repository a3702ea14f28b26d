// SignBlock::FromBytes on arbitrary bytes. Every accepted block writes back
// to exactly the bytes it was read from, and its recorded lengths match.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "worker/sign/signblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  sign::SignBlock block;
  if (auto st = block.FromBytes(input); !st) {
    FUZZ_CHECK(!st.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(block.ToBytes() == Bytes(input.begin(), input.end()));
  FUZZ_CHECK(block.TotalLength == size);
  FUZZ_CHECK(block.MagicNumber == sign::SignBlockMagic);
  FUZZ_CHECK(block.LengthOfSign == block.Signature.size() && !block.Signature.empty());
  FUZZ_CHECK(block.ExtraConfigLength == block.ExtraConfig.size());
  FUZZ_CHECK(block.CertLength == block.Cert.size());
  if (!block.Cert.empty()) FUZZ_CHECK(sign::validateCertificateBlock(block.Cert).has_value());

  sign::SignBlock again;
  FUZZ_CHECK(again.FromBytes(block.ToBytes()).has_value());
  FUZZ_CHECK(again == block);
  return 0;
}
