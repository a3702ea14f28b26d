// ExtraConfig: free-form string fields that travel with a key wrapping request
// or a signer and end up, as sorted compact JSON, inside sign blocks.
#pragma once

#include <map>
#include <string>

namespace qarn {

struct ExtraConfig {
  std::map<std::string, std::string> Fields;  // std::map keeps keys in byte order
};

}  // namespace qarn
