// methodHandler and the method table: how a method plugs into the worker.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "worker/meta.h"

namespace qarn::worker {

// handlerResult is what a method answers. With `error` set the worker sends
// errorMeta(id, error) and an empty body, whatever else is set. Otherwise
// `metaJson` (the serialized response envelope: a meta, or a method's
// extended envelope) and `body` are sent. A result with neither is a fault of
// the method and is answered with "PROTO.INTERNAL" / "empty response meta".
struct handlerResult {
  std::optional<std::string> metaJson;
  Bytes body;
  std::optional<IPCError> error;

  // Reply answers with any envelope that has ToJson() and a body.
  template <typename M>
    requires requires(const M& m) {
      { m.ToJson() } -> std::convertible_to<std::string>;
    }
  static handlerResult Reply(const M& responseMeta, Bytes body = {}) {
    handlerResult r;
    r.metaJson = responseMeta.ToJson();
    r.body = std::move(body);
    return r;
  }
  static handlerResult Failure(IPCError err) {
    handlerResult r;
    r.error = std::move(err);
    return r;
  }
};

// methodHandler serves one method: it receives the decoded request envelope
// and the request body, which stays valid for the call only. The body is the
// handler's to change (a large body is decoded in place rather than copied).
using methodHandler = std::function<handlerResult(const meta& request, std::span<uint8_t> body)>;

// methodTable maps exact (case-sensitive) method names to their handlers.
using methodTable = std::map<std::string, methodHandler, std::less<>>;

// defaultHandlers returns the worker's methods.
methodTable defaultHandlers();

}  // namespace qarn::worker
