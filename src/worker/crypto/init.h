// Process-wide OpenSSL set-up.
#pragma once

namespace qarn::crypto {

// InitCrypto initialises OpenSSL for a short-lived process without reading
// the system configuration file: algorithms come from the built-in default
// provider, so every run behaves the same whatever the host's openssl.cnf
// says, and start-up skips parsing it. Call it before any other OpenSSL use;
// a failure leaves OpenSSL to initialise itself on first use.
void InitCrypto();

// The kinds of work whose one-time set-up WarmUpCrypto does ahead.
enum WarmUpPart : unsigned {
  kWarmUpKeys = 1,     // reading and building RSA keys
  kWarmUpSigning = 2,  // SHA-256 and the calling thread's private random generator
  kWarmUpSealing = 4,  // ChaCha20-Poly1305, HKDF and RSA-OAEP
};

// WarmUpCrypto does the one-time work of OpenSSL that the given parts need
// on their first use: the first fetch of an algorithm of each kind builds
// the method objects of every algorithm of that kind, and a thread's first
// random bytes instantiate its generators (and the shared one they are
// seeded from). The results are the same whichever thread does it, so a
// helper thread can take it off a request's path. Two threads that fetch at
// once both build the same objects and wait on OpenSSL's locks for each
// other, so the caller arranges that only one thread fetches at a time.
// Call InitCrypto first. Failures are left for the real use to report.
void WarmUpCrypto(unsigned parts);

// LoadErrorTexts makes OpenSSL's error texts available to ERR_error_string_n
// (InitCrypto leaves them out of start-up). Safe to call from any thread.
void LoadErrorTexts();

}  // namespace qarn::crypto
