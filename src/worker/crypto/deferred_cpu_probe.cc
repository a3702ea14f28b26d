// OpenSSL's processor probe, run when OpenSSL initialises instead of at
// every process start.
//
// libcrypto's x86-64 object puts a call to OPENSSL_cpuid_setup into the
// executable's .init section, so every process that links libcrypto.a asks
// the processor its `cpuid` questions before main (8 us here, where each one
// leaves the virtual machine), whether or not it ever uses OpenSSL; a worker
// that answers an unknown method never does. OpenSSL's own initialisation
// (ossl_init_base, reached by OPENSSL_init_crypto and so by InitCrypto and by
// every high-level call) calls the probe as well, and the probe runs once.
//
// The static link wraps the symbol (-Wl,--wrap=OPENSSL_cpuid_setup, the
// interface of the qarn_crypto_deferred_probe object library), so both calls
// come here: the one from .init, which runs before any constructor, is
// skipped, and every later one goes to OpenSSL's. Until then the capability
// word is zero, which OpenSSL's assembly reads as the baseline x86-64 paths:
// a low-level routine used before initialisation is correct, only slower.
#include <atomic>

#include "worker/crypto/deferred_cpu_probe.h"

extern "C" void __real_OPENSSL_cpuid_setup();

namespace {

// Set by the first constructor, so false only while .init runs.
bool g_constructors_started = false;
std::atomic<bool> g_probe_ran{false};

__attribute__((constructor(101))) void markConstructorsStarted() { g_constructors_started = true; }

}  // namespace

extern "C" void __wrap_OPENSSL_cpuid_setup() {
  if (!g_constructors_started) return;
  __real_OPENSSL_cpuid_setup();
  g_probe_ran.store(true, std::memory_order_release);
}

namespace qarn::crypto {

bool CpuProbeRan() { return g_probe_ran.load(std::memory_order_acquire); }

}  // namespace qarn::crypto
