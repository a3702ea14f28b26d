// The stub encoder linked into the worker: its C results, its free
// functions, and what encodeOptions makes of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "worker/native/encode_options.h"
#include "worker/native/qarn_encoder.h"
#include "support/stub_bundle.h"
#include "support/testutil.h"

namespace qarn::native {
namespace {

using qarn::testing::Hex;
using qarn::testing::StubBundle;

TEST(QarnStub, EncodeReturnsTheSmallestBundle) {
  // The stub ignores what the text says, so one small object stands for every non-empty input.
  QarnEncodeResult r = Qarn_Encode("{\"a\":1}");
  ASSERT_EQ(r.status, 0);
  ASSERT_NE(r.buffer, nullptr);
  // These checks are fatal because the comparison below reads eight bytes straight from the
  // buffer; a null or shorter one would be read out of bounds.
  ASSERT_EQ(r.buffer_size, 8u);
  EXPECT_EQ(Hex(ByteView(r.buffer, 8)), Hex(StubBundle()));
  ASSERT_NE(r.section_size, nullptr);
  // The size travels twice, as the number 8 in buffer_size and as decimal text here.
  EXPECT_STREQ(r.section_size, "8");
  EXPECT_EQ(r.error_msg, nullptr);
  EXPECT_EQ(r.kerit_code, nullptr);
  EXPECT_EQ(r.kerit_debug, nullptr);
  Qarn_FreeEncodeResult(&r);
}

TEST(QarnStub, EncodeRejectsNullAndEmptyInput) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would leave
  // the list without a single type to deduce.
  for (const char* input : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(input == nullptr ? "null" : "empty");
    QarnEncodeResult r = Qarn_Encode(input);
    EXPECT_EQ(r.status, 1);
    ASSERT_NE(r.error_msg, nullptr);
    EXPECT_STREQ(r.error_msg, "stub encode: empty options_json");
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.buffer_size, 0u);
    EXPECT_EQ(r.section_size, nullptr);
    EXPECT_EQ(r.kerit_code, nullptr);
    EXPECT_EQ(r.kerit_debug, nullptr);
    Qarn_FreeEncodeResult(&r);
  }
}

TEST(QarnStub, FreeEncodeResultClearsPointersAndKeepsStatus) {
  // "x" is not valid JSON and still yields status 0, so the stub checks for emptiness and nothing
  // more.
  QarnEncodeResult ok = Qarn_Encode("x");
  Qarn_FreeEncodeResult(&ok);
  EXPECT_EQ(ok.status, 0);
  // The record itself belongs to the caller and stays readable after the call; only the memory
  // behind its pointers is given back.
  EXPECT_EQ(ok.buffer, nullptr);
  EXPECT_EQ(ok.buffer_size, 0u);
  EXPECT_EQ(ok.section_size, nullptr);

  QarnEncodeResult failed = Qarn_Encode("");
  Qarn_FreeEncodeResult(&failed);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.error_msg, nullptr);

  // Freeing twice is harmless because the first call nulled every pointer,
  // and a null record is ignored.
  Qarn_FreeEncodeResult(&failed);
  Qarn_FreeEncodeResult(nullptr);
}

TEST(QarnStub, DecodeIsNotImplemented) {
  // Even the stub's own bundle is refused. The failed result still owns its message, so it needs
  // Qarn_FreeDecodeResult, which keeps the status just as the encode counterpart does.
  QarnDecodeResult r = Qarn_Decode(StubBundle().data(), StubBundle().size());
  EXPECT_EQ(r.status, 1);
  ASSERT_NE(r.error_msg, nullptr);
  EXPECT_STREQ(r.error_msg, "stub decode not implemented");
  EXPECT_EQ(r.output_json, nullptr);
  Qarn_FreeDecodeResult(&r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error_msg, nullptr);
  EXPECT_EQ(r.output_json, nullptr);
  Qarn_FreeDecodeResult(nullptr);
}

TEST(EncodeOptionsWithStub, NonEmptyInputYieldsTheBundle) {
  encodeOutcome out = encodeOptions(AsBytes("{\"name\":\"demo\",\"n\":[1,2,3]}"));
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(out.result.Status, 0);
  EXPECT_EQ(Hex(out.result.Output), Hex(StubBundle()));
  EXPECT_EQ(out.result.SectionSize, "8");
  // Texts that are null in the C result arrive here as empty strings.
  EXPECT_EQ(out.result.ErrorMsg, "");
  EXPECT_EQ(out.result.KeritCode, "");
  EXPECT_EQ(out.result.KeritDebug, "");
}

TEST(EncodeOptionsWithStub, EmptyInputFailsWithTheStubMessage) {
  encodeOutcome out = encodeOptions(ByteView());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "stub encode: empty options_json");
  EXPECT_EQ(out.result.Status, 1);
  EXPECT_EQ(out.result.ErrorMsg, "stub encode: empty options_json");
  // The C result has a null section_size on this path, and encodeOptions reports it as "0", not as
  // an empty string like the other absent texts.
  EXPECT_EQ(out.result.SectionSize, "0");
  EXPECT_TRUE(out.result.Output.empty());
  EXPECT_EQ(out.result.KeritCode, "");
  EXPECT_EQ(out.result.KeritDebug, "");
}

}  // namespace
}  // namespace qarn::native
