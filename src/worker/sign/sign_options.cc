// The per-call SignOption set declared in signer.h.
#include <utility>

#include "worker/sign/signer.h"

namespace qarn::sign {

SignOption WithSignOutput(SignOutputMode mode) {
  return [mode](SignConfig& c) -> Status {
    // Checked when the option is applied, not when it is created.
    if (mode > SignOutputSignBlock) return Fail("invalid sign output mode");
    c.outputMode = mode;
    return {};
  };
}

SignOption WithOverwriteSignature() {
  return [](SignConfig& c) -> Status {
    c.overwriteSignature = true;
    return {};
  };
}

SignOption WithSkipInvalidBundle() {
  return [](SignConfig& c) -> Status {
    c.skipInvalidBundle = true;
    return {};
  };
}

SignOption WithOverwrite() {
  return [](SignConfig& c) -> Status {
    c.overwrite = true;
    return {};
  };
}

SignOption WithIgnorePatterns(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](SignConfig& c) -> Status {
    // Copies instead of moving, so the same option can be applied again. A second use of this
    // option replaces the earlier patterns rather than adding to them.
    c.ignorePatterns = patterns;
    return {};
  };
}

SignOption WithPrehashedPayload(PrehashSource source) {
  return [source = std::move(source)](SignConfig& c) -> Status {
    // Only stores the source; nothing is hashed or waited for here.
    c.prehashed = source;
    return {};
  };
}

SignOption WithSignFileObserver(SignFileObserver observer) {
  return [observer = std::move(observer)](SignConfig& c) -> Status {
    c.observer = observer;
    return {};
  };
}

// Later options overwrite what earlier ones set. On an error the partly filled config is dropped.
Result<SignConfig> parseSignOptions(SignOptions options) {
  SignConfig config;
  for (const SignOption& opt : options) {
    // Calling an empty std::function would throw.
    if (!opt) continue;
    if (auto st = opt(config); !st) return Fail(st.error());
  }
  return config;
}

}  // namespace qarn::sign
