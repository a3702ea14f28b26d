#include "worker/native/encode_options.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qarn::native {
namespace {

static_assert(sizeof(QarnEncodeResult{}.buffer_size) == 8, "buffer_size is 64 bits on every target");

// The output is later copied through a routine with a signed 32-bit length.
constexpr unsigned long long kMaxOutputSize = 0x7FFFFFFF;

// ScopeExit runs a clean-up when the enclosing scope ends, on every return
// path, after the values being returned have been built.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// newCText returns a malloc'ed NUL-terminated copy of `input`. The encoder
// cannot run without its input, so an allocation failure ends the process.
char* newCText(ByteView input) {
  if (input.size() == SIZE_MAX) std::abort();
  char* text = static_cast<char*>(std::malloc(input.size() + 1));
  if (text == nullptr) std::abort();
  if (!input.empty()) std::memcpy(text, input.data(), input.size());
  text[input.size()] = '\0';
  return text;
}

std::string copyText(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// runEncoder runs the encoder on a C string and copies its result out.
encodeOutcome runEncoder(const NativeEncoderApi& api, const char* ctext) {
  QarnEncodeResult native = api.encode(ctext);
  // The native result is released once the outcome below has been copied out
  // (and before the caller releases the input text).
  ScopeExit freeResult([&] { api.free_result(&native); });

  encodeOutcome out;
  nativeEncodeResult& r = out.result;
  r.Status = native.status;
  r.KeritCode = copyText(native.kerit_code);
  r.KeritDebug = copyText(native.kerit_debug);
  r.SectionSize = copyText(native.section_size);
  // push_back, not = "0": GCC 12 at -O3 reports a false -Wrestrict overlap
  // for assigning a one-character literal here.
  if (r.SectionSize.empty()) r.SectionSize.push_back('0');
  r.ErrorMsg = copyText(native.error_msg);

  if (native.status != 0) {
    if (r.ErrorMsg.empty()) r.ErrorMsg = "qarn encode failed with status " + std::to_string(native.status);
    out.error = Error(r.ErrorMsg);
    return out;
  }

  if (native.buffer_size != 0 && native.buffer != nullptr) {
    if (native.buffer_size > kMaxOutputSize) {
      r.Status = 1;
      r.ErrorMsg = "qarn output too large";
      out.error = Error(r.ErrorMsg);
      return out;
    }
    r.Output.assign(native.buffer, native.buffer + native.buffer_size);
    if (r.SectionSize == "0") r.SectionSize = std::to_string(native.buffer_size);
  }
  return out;
}

}  // namespace

const NativeEncoderApi& LinkedEncoderApi() {
  static const NativeEncoderApi api{&Qarn_Encode, &Qarn_FreeEncodeResult, [](void* p) { std::free(p); }};
  return api;
}

encodeOutcome encodeOptions(ByteView input) { return encodeOptionsWith(LinkedEncoderApi(), input); }

encodeOutcome encodeOptionsWith(const NativeEncoderApi& api, ByteView input) {
  char* ctext = newCText(input);
  // Released after the native result, once the outcome has been copied out.
  ScopeExit freeInput([&] { api.free_input(ctext); });
  return runEncoder(api, ctext);
}

encodeOutcome encodeCText(std::string_view text) { return encodeCTextWith(LinkedEncoderApi(), text); }

encodeOutcome encodeCTextWith(const NativeEncoderApi& api, std::string_view text) {
  return runEncoder(api, text.data());
}

}  // namespace qarn::native
