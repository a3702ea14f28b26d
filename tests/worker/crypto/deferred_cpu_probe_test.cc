// OpenSSL's processor probe, deferred from process start: skipped when
// libcrypto's .init calls it, run by OpenSSL's initialisation.
#include "worker/crypto/deferred_cpu_probe.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "worker/crypto/init.h"

namespace {

TEST(DeferredCpuProbe, SkippedAtStartAndRunByInitialisation) {
  // Nothing in this binary has used OpenSSL yet; .init has called the probe.
  EXPECT_FALSE(qarn::crypto::CpuProbeRan());
  qarn::crypto::InitCrypto();
  EXPECT_TRUE(qarn::crypto::CpuProbeRan());
  // And the capabilities it found drive the digest correctly.
  std::array<uint8_t, SHA256_DIGEST_LENGTH> md{};
  const unsigned char abc[] = {'a', 'b', 'c'};
  SHA256(abc, sizeof abc, md.data());
  EXPECT_EQ(md[0], 0xba);
  EXPECT_EQ(md[31], 0xad);
}

}  // namespace
