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
  kWarmUpKeys = 1,      // reading and building RSA keys
  kWarmUpSigning = 2,   // SHA-256 and the random generator (RSA blinding)
  kWarmUpWrapping = 4,  // RSA-OAEP with SHA-256 and the random generator
  kWarmUpSealing = 8,   // ChaCha20-Poly1305 and HKDF
};

// WarmUpCrypto does the one-time work of OpenSSL that the given parts need
// on their first use: the first fetch of an algorithm of each kind builds
// the method objects of every algorithm of that kind, and the first random
// bytes instantiate the shared generator. Done on a second thread while the
// first reads its request, that work is off the request's path; the results
// are the same whichever thread does it. Call InitCrypto first. Failures are
// left for the real use to meet and report.
void WarmUpCrypto(unsigned parts);

// LoadErrorTexts makes OpenSSL's error texts available to ERR_error_string_n
// (InitCrypto leaves them out of start-up). Safe to call from any thread.
void LoadErrorTexts();

}  // namespace qarn::crypto
