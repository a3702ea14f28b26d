/*
 * Runs serveOnce entirely in memory: a request frame goes in through a buffered reader, a method
 * table supplies the handlers, and the exit code, response bytes and diagnostic text are checked
 * together. The cases follow a request from decoding, through the handler, to the response frame.
 * They separate failures that can still be answered, which give an error response and a success
 * exit code, from those where no frame can be written, which leave the output empty and explain
 * themselves in the diagnostics. The last test also covers when deferred periodic tasks start.
 */
#include "worker/process/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/background.h"

#include "support/testutil.h"
#include "support/worker/run_worker.h"
#include "worker/process/frame.h"
#include "worker/process/ipc_errors.h"

namespace qarn::worker {
namespace {

using testing::ErrorResponseJson;
using testing::Frame;
using testing::ParseResponse;
using testing::RequestFrame;
using testing::RequestMetaJson;

struct Served {
  int code;
  Bytes out;
  std::string diag;
};

// Output and diagnostics go to separate writers, so a test can tell that nothing leaked from one
// into the other. The results are copied out before the reader and writers go away.
Served Serve(ByteView input, const methodTable& table) {
  ViewReader src(input);
  platform::BufferedReader in(src);
  BytesWriter out, diag;
  int code = serveOnce(in, out, table, diag);
  return {code, out.Take(), std::string(AsChars(diag.bytes()))};
}

// ExtendedMeta stands for a method's own envelope: the meta fields followed
// by fields of its own.
struct ExtendedMeta {
  meta base;
  int64_t sectionSize = 0;
  std::string ToJson() const {
    json::Writer w;
    w.BeginObject();
    // The shared fields are written first, so section_size lands after status. The expected text
    // in the extended meta case depends on this order.
    base.WriteFields(w);
    w.Key("section_size").Int(sectionSize);
    w.EndObject();
    return w.Take();
  }
};

TEST(ServeOnceTest, HandlerSeesTheDecodedRequestAndItsBody) {
  meta seen;
  Bytes seenBody;
  methodTable table;
  table["echo"] = [&](const meta& m, ByteView body) {
    seen = m;
    // The body is copied because it is compared after Serve has returned, when the view given to
    // the handler may no longer be valid.
    seenBody.assign(body.begin(), body.end());
    return handlerResult::Reply(okMeta(m.ID, std::string(kContentTypeOctetStream)), Bytes(body.begin(), body.end()));
  };
  Served s = Serve(RequestFrame("echo", "\x01payload", "abc", "text/x"), table);
  ASSERT_EQ(s.code, kExitOK);
  EXPECT_EQ(s.diag, "");
  EXPECT_EQ(seen.ID, "abc");
  EXPECT_EQ(seen.Method, "echo");
  EXPECT_EQ(seen.ContentType, "text/x");
  EXPECT_EQ(AsChars(seenBody), "\x01payload");

  auto resp = ParseResponse(s.out);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->metaJson,
            R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"abc",)"
            R"("content_type":"application/octet-stream","status":"ok"})");
  EXPECT_EQ(AsChars(resp->body), "\x01payload");
}

TEST(ServeOnceTest, HandlerOutcomesBecomeTheRightResponse) {
  struct Case {
    const char* name;
    methodHandler handler;
    std::string metaJson;
    std::string body;
  };
  // The id is fixed to "r" because the table below sends its requests under that id and the
  // handler returns this envelope as it is.
  ExtendedMeta ext{okMeta("r", std::string(kContentTypeOctetStream)), 42};
  const Case cases[] = {
      {"error", [](const meta&, ByteView) { return handlerResult::Failure(ipc::kSignFailed); },
       ErrorResponseJson("r", "APP.SIGN_FAILED", "sign failed"), ""},
      {"error wins over a meta and a body",
       [](const meta& m, ByteView) {
         auto r = handlerResult::Reply(okMeta(m.ID, "application/json"), ToBytes("{}"));
         // The reply is complete before the error is added, so the expected error response with an
         // empty body shows that neither the meta nor the "{}" gets through.
         r.error = ipc::kMissingData;
         return r;
       },
       ErrorResponseJson("r", "IPC.INVALID_PARAMS", "missing data"), ""},
      {"no meta", [](const meta&, ByteView) { return handlerResult{}; },
       ErrorResponseJson("r", "PROTO.INTERNAL", "empty response meta"), ""},
      {"empty meta text",
       [](const meta&, ByteView) {
         handlerResult r;
         r.metaJson = "";
         return r;
       },
       ErrorResponseJson("r", "PROTO.INTERNAL", "empty response meta"), ""},
      {"extended meta", [&](const meta&, ByteView) { return handlerResult::Reply(ext, ToBytes("art")); },
       R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"r",)"
       R"("content_type":"application/octet-stream","status":"ok","section_size":42})",
       "art"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(RequestFrame("m", "{}", "r"), methodTable{{"m", c.handler}});
    // A handler that fails or returns no meta still counts as served: the exit code says that a
    // response was written, not that the method succeeded.
    ASSERT_EQ(s.code, kExitOK);
    auto resp = ParseResponse(s.out);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->metaJson, c.metaJson);
    EXPECT_EQ(AsChars(resp->body), c.body);
  }
}

// The body is one byte over kMaxBodySize. Comparing the whole output with a single frame shows
// that the size is checked before writing, since no part of the large body comes ahead of the
// error.
TEST(ServeOnceTest, ResponseTooLargeForAFrameBecomesAnInternalError) {
  methodTable table;
  table["big"] = [](const meta& m, ByteView) {
    return handlerResult::Reply(okMeta(m.ID, std::string(kContentTypeOctetStream)), Bytes(size_t{kMaxBodySize} + 1));
  };
  Served s = Serve(RequestFrame("big", "{}", "r-9"), table);
  ASSERT_EQ(s.code, kExitOK);
  EXPECT_EQ(s.diag, "");
  const std::string want =
      R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"r-9",)"
      R"("content_type":"application/octet-stream","status":"error",)"
      R"("error":{"code":"PROTO.INTERNAL","message":"response too large"}})";
  EXPECT_EQ(s.out, Frame(want));
}

// An id that fits a request envelope can still be too long for the error
// envelope that echoes it. Then no frame can be written at all, and the exit
// code must not claim one was.
TEST(ServeOnceTest, IdTooLongForAnyResponseWritesNothingAndSaysSo) {
  const std::string requestMeta = RequestMetaJson("missing", "", "application/json");
  // The envelope is measured with an empty id and the id fills the rest. The letter i needs no
  // JSON escape, so each one adds exactly one byte and the request's meta reaches the limit
  // without passing it.
  const std::string id(kMaxMetaSize - requestMeta.size(), 'i');
  Served s = Serve(RequestFrame("missing", "{}", id), methodTable{});
  EXPECT_EQ(s.code, kExitResponseNotWritten);
  EXPECT_TRUE(s.out.empty());
  EXPECT_TRUE(s.diag.starts_with("meta too large (")) << s.diag.substr(0, 100);

  // A little shorter, and the error response fits exactly.
  const size_t errorOverhead = errorMeta("", ipc::kMethodNotFound.error()).ToJson().size();
  // The same measurement is made on the error envelope, so this response's meta comes to
  // kMaxMetaSize exactly. Together with the case above it pins the limit as inclusive.
  Served fits = Serve(RequestFrame("missing", "{}", std::string(kMaxMetaSize - errorOverhead, 'i')), methodTable{});
  EXPECT_EQ(fits.code, kExitOK);
  auto resp = ParseResponse(fits.out);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->metaJson.size(), kMaxMetaSize);
}

TEST(ServeOnceTest, UnreadableRequestsWriteNothingAndReturnTwo) {
  bool called = false;
  methodTable table;
  table["m"] = [&](const meta&, ByteView) {
    called = true;
    return handlerResult{};
  };
  // The envelope is valid apart from the absent id. Without an id there is nothing for a response
  // to echo, so the request is refused before the table is used.
  Served s = Serve(Frame(R"({"proto":"stdio-ipc","proto_version":1,"type":"request","method":"m"})"), table);
  EXPECT_EQ(s.code, kExitBadRequest);
  EXPECT_EQ(s.diag, "missing id");
  EXPECT_TRUE(s.out.empty());
  EXPECT_FALSE(called);

  s = Serve({}, table);
  EXPECT_EQ(s.code, kExitBadRequest);
  EXPECT_EQ(s.diag, "EOF");
  EXPECT_TRUE(s.out.empty());
}

TEST(ServeOnceTest, ResponseMetaEscapesStrings) {
  Served s = Serve(Frame(RequestMetaJson("nope", "<a&b>\n\"q\"")), methodTable{});
  ASSERT_EQ(s.code, kExitOK);
  auto resp = ParseResponse(s.out);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->meta.ID, "<a&b>\n\"q\"");
  EXPECT_NE(resp->metaJson.find(R"("id":"\u003ca\u0026b\u003e\n\"q\"")"), std::string::npos) << resp->metaJson;
}

// The worker holds the service libraries' periodic tasks back until it may
// wait or work: a request refused at once leaves them held, and a method
// runs with them ticking (a tick due during a long method is not delayed).
TEST(ServeOnceTest, AMethodRunsWithTheDeferredPeriodicTasksStarted) {
  using namespace std::chrono_literals;
  // The hold has to be in place before the task is registered, or run_now could make it tick
  // before any request is served.
  platform::DeferPeriodicThread();
  std::stop_source stop;
  std::atomic<int> ticks{0};
  // With a period of one hour, the immediate run is the only tick that can fall inside the test,
  // so the method can check for exactly one.
  platform::StartPeriodicTask("probe", 1h, [&] { ticks.fetch_add(1); }, stop, {.run_now = true});

  methodTable table;
  bool tickedDuringMethod = false;
  table["wait"] = [&](const meta& m, ByteView) {
    // The wait ends at the first tick and gives up after 1000 rounds of 5 ms, about five seconds,
    // so a task that is never started fails the test and does not hang it.
    for (int i = 0; i < 1000 && ticks.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    tickedDuringMethod = ticks.load() == 1;
    return handlerResult::Reply(okMeta(m.ID, std::string(kContentTypeOctetStream)), Bytes{});
  };
  ASSERT_EQ(Serve(RequestFrame("unknown", "{}"), table).code, kExitOK);
  // A task released by mistake would run on another thread, so it gets a moment to show itself
  // before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), 0);

  ASSERT_EQ(Serve(RequestFrame("wait", "{}"), table).code, kExitOK);
  EXPECT_TRUE(tickedDuringMethod);
  // The task's callback refers to the local counter, so it is told to stop while the counter still
  // exists.
  stop.request_stop();
}

}  // namespace
}  // namespace qarn::worker
