// methodHandler and the method table: how a method plugs into the worker.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "worker/process/frame.h"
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
  // server keeps until the response is written, or in memory the method's
  // early start owns, which lives as long.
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

// An earlyStart lets a method begin on a large body while it is still being
// read. The server calls it, once the meta has been read and decoded, for a
// request that will be dispatched to the method if its body arrives; it may
// start work that reads the body below the counts `body` publishes, and
// returns the handler that then serves the request (one bound to that work),
// or an empty one for the method's own. Whatever it started must end when
// the returned handler is destroyed, which happens before the body's memory
// goes, after the request is answered or its read has failed.
using earlyStart = std::function<methodHandler(const meta& request, const BodyArrival& body)>;

// methodEntry is a method's handler and, for a method that has one, its
// early start. It converts from a handler alone and is called like one.
struct methodEntry {
  methodEntry() = default;
  template <typename F>
    requires std::constructible_from<methodHandler, F>
  methodEntry(F handler) : handle(std::move(handler)) {}  // NOLINT: a handler is an entry
  methodEntry(methodHandler handler, earlyStart start) : handle(std::move(handler)), early(std::move(start)) {}

  handlerResult operator()(const meta& request, std::span<uint8_t> body) const { return handle(request, body); }

  methodHandler handle;
  earlyStart early;
};

// methodTable maps exact (case-sensitive) method names to their entries.
using methodTable = std::map<std::string, methodEntry, std::less<>>;

// defaultHandlers returns the worker's methods.
methodTable defaultHandlers();

}  // namespace qarn::worker
