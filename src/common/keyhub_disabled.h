// This build carries no client for the remote key-management service
// (keyhub); signing and key wrapping through it fail with one message.
#pragma once

namespace qarn {

inline constexpr char kKeyhubDisabledMessage[] = "keyhub support is disabled when building with -tags localonly";

}  // namespace qarn
