// encodeOptions against a scripted encoder: how each native result is copied
// and judged, and that native memory and the input text are released once,
// in order, on every path.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <optional>
#include <ostream>
#include <string>

#include "worker/native/encode_options.h"
#include "qarn_fake_encoder.h"
#include "support/testutil.h"

namespace qarn::native {
namespace {

using qarn::testing::Hex;

const NativeEncoderApi kFakeApi{&QarnFake_Encode, &QarnFake_FreeEncodeResult, &QarnFake_FreeInput};

// Appears as "050000002a" in the expected outputs. Its length is also the largest size an owned
// buffer may be scripted with, because the fake copies that many bytes from here.
const unsigned char kFiveBytes[] = {0x05, 0x00, 0x00, 0x00, 0x2A};

// One scripted native result and the outcome expected from it. Both parameterised tests run every
// case, so the expectations must hold whether the input is copied or read in place.
struct Case {
  const char* name;
  std::string input;
  QarnFakeScript script;
  // Expected outcome.
  int64_t status;
  // Text kept in the result, which is separate from error below: a message that comes with status
  // 0 is kept here while error stays empty.
  std::string errorMsg;
  std::string outputHex;
  std::string keritCode;
  std::string keritDebug;
  // Expected as decimal text. A missing, empty or "0" native value becomes the output size, so
  // five bytes give "5", while an explicit "12" stays.
  std::string sectionSize;
  std::optional<std::string> error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds a script whose text pointers are borrowed, so they must outlive the test; the cases pass
// string literals. Content is set for owned buffers only, as the other kinds never read it.
QarnFakeScript Script(int status, const char* msg, QarnFakeBufferKind kind, unsigned long long size,
                      const char* section, const char* keritCode = nullptr,
                      const char* keritDebug = nullptr) {
  QarnFakeScript s{};
  s.status = status;
  s.error_msg = msg;
  s.buffer_kind = kind;
  s.content = kind == QARN_FAKE_OWNED_BUFFER ? kFiveBytes : nullptr;
  s.buffer_size = size;
  s.kerit_code = keritCode;
  s.kerit_debug = keritDebug;
  s.section_size = section;
  return s;
}

// Sizes of 0x80000000 and above use the unbacked kind, so nothing that large is allocated and the
// worker has to refuse by size before it reads the buffer. The refusal replaces both status and
// message: a scripted 0 with "ignored" becomes 1 with "qarn output too large", while the codec
// fields and the section size are still copied.
const Case kCases[] = {
    {"negative status without message", "{}", Script(-3, nullptr, QARN_FAKE_NO_BUFFER, 0, nullptr),
     -3, "qarn encode failed with status -3", "", "", "", "0", "qarn encode failed with status -3"},
    {"lowest status keeps its sign", "{}", Script(INT_MIN, nullptr, QARN_FAKE_NO_BUFFER, 0, nullptr),
     INT_MIN, "qarn encode failed with status -2147483648", "", "", "", "0",
     "qarn encode failed with status -2147483648"},
    {"failure message and codec fields are kept, output dropped", "{\"x\":1}",
     Script(7, "bad schema", QARN_FAKE_OWNED_BUFFER, 5, "3", "kc", "kd"),
     7, "bad schema", "", "kc", "kd", "3", "bad schema"},
    {"null buffer with a size is an empty success", "[]",
     Script(0, nullptr, QARN_FAKE_NO_BUFFER, 10, nullptr),
     0, "", "", "", "", "0", std::nullopt},
    {"buffer of size 0 leaves section size alone", "[]",
     Script(0, nullptr, QARN_FAKE_OWNED_BUFFER, 0, "4"),
     0, "", "", "", "", "4", std::nullopt},
    {"no section size takes the output size", "1",
     Script(0, nullptr, QARN_FAKE_OWNED_BUFFER, 5, nullptr),
     0, "", "050000002a", "", "", "5", std::nullopt},
    {"empty section size takes the output size", "1",
     Script(0, nullptr, QARN_FAKE_OWNED_BUFFER, 5, ""),
     0, "", "050000002a", "", "", "5", std::nullopt},
    {"section size 0 takes the output size", "1",
     Script(0, nullptr, QARN_FAKE_OWNED_BUFFER, 5, "0"),
     0, "", "050000002a", "", "", "5", std::nullopt},
    {"explicit section size is kept", "1",
     Script(0, nullptr, QARN_FAKE_OWNED_BUFFER, 5, "12", "code", "debug"),
     0, "", "050000002a", "code", "debug", "12", std::nullopt},
    {"message on success is not an error", "1",
     Script(0, "deprecated field", QARN_FAKE_OWNED_BUFFER, 5, "5"),
     0, "deprecated field", "050000002a", "", "", "5", std::nullopt},
    {"empty input is handed over as an empty text", "",
     Script(0, nullptr, QARN_FAKE_NO_BUFFER, 0, nullptr),
     0, "", "", "", "", "0", std::nullopt},
    {"output over the copy limit", "{}",
     Script(0, "ignored", QARN_FAKE_UNBACKED_BUFFER, 0x80000000ULL, "4", "kc", "kd"),
     1, "qarn output too large", "", "kc", "kd", "4", "qarn output too large"},
    {"largest 64-bit output size", "{}",
     Script(0, nullptr, QARN_FAKE_UNBACKED_BUFFER, ~0ULL, nullptr),
     1, "qarn output too large", "", "", "", "0", "qarn output too large"},
};

class EncodeOptionsTest : public ::testing::TestWithParam<Case> {};

// expectOutcome checks what the worker copied out of the native result, and
// that the record freed is the one the encoder returned, untouched.
void expectOutcome(const encodeOutcome& out, const Case& c) {
  const nativeEncodeResult& r = out.result;
  EXPECT_EQ(r.Status, c.status);
  EXPECT_EQ(r.ErrorMsg, c.errorMsg);
  EXPECT_EQ(Hex(r.Output), c.outputHex);
  EXPECT_EQ(r.KeritCode, c.keritCode);
  EXPECT_EQ(r.KeritDebug, c.keritDebug);
  EXPECT_EQ(r.SectionSize, c.sectionSize);
  if (c.error) {
    // Stops before the empty optional would be dereferenced. A fatal assertion leaves only this
    // helper, so the calling test still runs its own journal checks.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message, *c.error);
  } else {
    // The streamed message is evaluated only when the check fails, which is when error holds a
    // value.
    EXPECT_TRUE(out.ok()) << out.error->message;
  }
  const QarnFakeJournal& j = *QarnFake_Journal();
  EXPECT_EQ(j.encode_calls, 1);
  EXPECT_EQ(j.free_result_calls, 1);
  EXPECT_TRUE(j.free_result_saw_issued_record);
  // Compared with the scripted status, not the reported one: for oversized output the worker
  // reports 1, yet the native record must still carry 0 when it is freed.
  EXPECT_EQ(j.status_at_free, c.script.status);
}

TEST_P(EncodeOptionsTest, CopiesResultAndReleasesNativeMemory) {
  const Case& c = GetParam();
  // Must come before the encode call, because it clears the counters and events left by the
  // previous case in the shared journal.
  QarnFake_Reset(&c.script);

  encodeOutcome out = encodeOptionsWith(kFakeApi, AsBytes(c.input));
  expectOutcome(out, c);

  const QarnFakeJournal& j = *QarnFake_Journal();
  // The encoder saw a NUL-terminated copy of the input, never the caller's
  // buffer, and that copy is what was freed.
  EXPECT_EQ(std::string(j.input, j.input_len), c.input);
  // The case is held by reference, so c.input.data() is the very address handed in and comparing
  // addresses is enough to show that a copy was made.
  EXPECT_NE(static_cast<const void*>(j.input_ptr), static_cast<const void*>(c.input.data()));
  // Only the addresses are compared; the copy has already been freed and must not be read.
  EXPECT_EQ(j.freed_input_ptr, static_cast<const void*>(j.input_ptr));
  // One call each: encode, then the native result is freed, then the input.
  EXPECT_STREQ(j.events, "ERI");
  EXPECT_EQ(j.free_input_calls, 1);
}

TEST_P(EncodeOptionsTest, CTextIsReadWhereItIsAndOnlyTheResultIsReleased) {
  const Case& c = GetParam();
  QarnFake_Reset(&c.script);

  encodeOutcome out = encodeCTextWith(kFakeApi, c.input);
  expectOutcome(out, c);

  const QarnFakeJournal& j = *QarnFake_Journal();
  EXPECT_EQ(static_cast<const void*>(j.input_ptr), static_cast<const void*>(c.input.data()));
  EXPECT_STREQ(j.events, "ER");
  EXPECT_EQ(j.free_input_calls, 0);
}

// GoogleTest allows only letters, digits and underscores in these names, so "largest 64-bit output
// size" becomes "largest_64_bit_output_size". Case names must stay distinct after this
// replacement, as duplicate test names are rejected.
INSTANTIATE_TEST_SUITE_P(NativeResults, EncodeOptionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qarn::native
