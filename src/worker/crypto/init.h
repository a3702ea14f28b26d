// Process-wide OpenSSL set-up.
#pragma once

namespace qarn::crypto {

// InitCrypto initialises OpenSSL for a short-lived process without reading
// the system configuration file: algorithms come from the built-in default
// provider, so every run behaves the same whatever the host's openssl.cnf
// says, and start-up skips parsing it. Call it before any other OpenSSL use;
// a failure leaves OpenSSL to initialise itself on first use.
void InitCrypto();

// LoadErrorTexts makes OpenSSL's error texts available to ERR_error_string_n
// (InitCrypto leaves them out of start-up). Safe to call from any thread.
void LoadErrorTexts();

}  // namespace qarn::crypto
