// methodHandler and the method table: how a method plugs into the worker.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "worker/process/meta.h"

namespace qarn::worker {

// handlerResult is what a method answers. With `error` set the worker sends
// errorMeta(id, error) and an empty body, whatever else is set. Otherwise
// `metaJson` (the serialized response envelope: a meta, or a method's
// extended envelope) and `body` are sent. A result with neither is a fault of
// the method and is answered with "PROTO.INTERNAL" / "empty response meta".
struct handlerResult {
  std::optional<std::string> metaJson;
  Bytes body;
  // Set by ReplyView: the body is this view of the request body instead.
  std::optional<ByteView> bodyView;
  std::optional<IPCError> error;

  ByteView responseBody() const { return bodyView ? *bodyView : ByteView(body); }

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
  // ReplyView answers with a body that lies in the request body, which the
  // server keeps until the response is written.
  template <typename M>
    requires requires(const M& m) {
      { m.ToJson() } -> std::convertible_to<std::string>;
    }
  static handlerResult ReplyView(const M& responseMeta, ByteView body) {
    handlerResult r;
    r.metaJson = responseMeta.ToJson();
    r.bodyView = body;
    return r;
  }
  static handlerResult Failure(IPCError err) {
    handlerResult r;
    r.error = std::move(err);
    return r;
  }
};

// methodHandler serves one method: it receives the decoded request envelope
// and the request body, which stays valid until the response is written. The
// body is the handler's to change (a large body is decoded in place rather
// than copied), and a reply may be a view of it (handlerResult::ReplyView).
using methodHandler = std::function<handlerResult(const meta& request, std::span<uint8_t> body)>;

// methodTable maps exact (case-sensitive) method names to their handlers.
using methodTable = std::map<std::string, methodHandler, std::less<>>;

// defaultHandlers returns the worker's methods.
methodTable defaultHandlers();

}  // namespace qarn::worker
