// The remote key-management service (keyhub): the one client interface, the
// one process-wide client and the one place a caller installs its own.
//
// This build carries no client for the service: the process client always
// fails with kKeyhubDisabledMessage, and that failure is made once and kept.
// Signing and key wrapping reach the service only through a client that the
// caller installs with SetDefaultKEYHUBClient or hands to them directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"

namespace qarn {

inline constexpr char kKeyhubDisabledMessage[] = "keyhub support is disabled when building with -tags localonly";

}  // namespace qarn

namespace qarn::keyhub {

// Client is the service's asymmetric interface. A client overrides what its
// keys can do; the rest fails with "keyhub client is not configured".
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Bytes> AsymmetricSignWithContext(const Context& ctx, const std::string& key_alias, ByteView digest,
                                                  const std::string& algo);
  virtual Result<bool> AsymmetricVerifyDigestWithContext(const Context& ctx, const std::string& key_alias,
                                                         ByteView digest, ByteView signature,
                                                         const std::string& algo);
  virtual Result<Bytes> AsymmetricDecryptWithContext(const Context& ctx, const std::string& key_alias,
                                                     ByteView ciphertext, const std::string& algo);
  virtual Result<Bytes> AsymmetricEncryptWithContext(const Context& ctx, const std::string& key_alias,
                                                     ByteView plaintext, const std::string& algo);
};
using ClientPtr = std::shared_ptr<Client>;
using ClientFactory = std::function<Result<ClientPtr>()>;

// ClientCache keeps the first client-or-error its factory produced. Readers
// share a lock; the factory runs under the exclusive lock after a second
// look, so it runs at most once per cache. A factory that yields no client
// is kept as "missing keyhub client".
class ClientCache {
 public:
  explicit ClientCache(ClientFactory factory) : factory_(std::move(factory)) {}
  Result<ClientPtr> Get();

 private:
  ClientFactory factory_;
  std::shared_mutex mu_;
  ClientPtr client_;
  std::optional<Error> err_;
};

// SetDefaultKEYHUBClient installs (or, with nullptr, removes) the client
// that DefaultKEYHUBClient prefers over the process client.
void SetDefaultKEYHUBClient(ClientPtr client);

// DefaultKEYHUBClient returns the installed client, else the process-wide
// client made once per process (in this build its error).
Result<ClientPtr> DefaultKEYHUBClient();

}  // namespace qarn::keyhub
