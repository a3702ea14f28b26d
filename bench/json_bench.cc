// Throughput of the JSON reader and the Base64 decoder on inputs of the size
// the worker sees (input_json up to 32 MiB, sign_data bodies of tens of MB),
// with RapidJSON and OpenSSL on the same data for comparison.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "common/base64.h"
#include "worker/json/quick_validate.h"
#include "worker/json/reader.h"
#include "worker/json/string_scan.h"
#include "worker/json/structural_index.h"
#include "worker/json/writer.h"

namespace {

// With QARN_BENCH_WARM_HEAP=1 freed memory stays in the heap, so repeated
// runs measure the code rather than the first touch of fresh pages (which a
// one-shot worker pays once per request, and which is slow in some VMs).
const bool kWarmHeap = [] {
  const char* v = std::getenv("QARN_BENCH_WARM_HEAP");
  if (v == nullptr || std::string(v) != "1") return false;
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return true;
}();

// QARN_BENCH_JSON_LEVEL=0, 1 or 2 runs the reader at the scalar reference,
// SSE2 or AVX2 level (default: the best this processor has).
const int kJsonLevel = [] {
  const char* v = std::getenv("QARN_BENCH_JSON_LEVEL");
  if (v == nullptr) return int(qarn::json::internal::CurrentScanLevel());
  return int(qarn::json::internal::SetScanLevel(static_cast<qarn::json::internal::ScanLevel>(std::atoi(v))));
}();

constexpr size_t kDocumentBytes = 32u << 20;
constexpr size_t kBase64Bytes = 45'000'000;  // encoded text size
constexpr unsigned kRapidFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

std::string Word(std::mt19937& rng) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "service", "request", "bundle",
                                 "key", "value", "region", "cluster", "node", "status", "ok"};
  return kWords[rng() % (sizeof kWords / sizeof kWords[0])];
}

// MakeDocument builds a realistic mixed document of about `size` bytes:
// records with short keys, numbers of several forms, nested objects and
// arrays, some longer text with escapes and UTF-8, alternately compact and
// indented.
std::string MakeDocument(size_t size) {
  std::mt19937 rng(42);
  std::string doc = "[\n";
  for (int i = 0; doc.size() < size; ++i) {
    const bool pretty = i % 2 == 0;
    const char* nl = pretty ? "\n    " : "";
    const char* sp = pretty ? " " : "";
    if (i > 0) doc += ",\n";
    doc += "  {";
    doc += nl;
    doc += "\"id\":" + std::string(sp) + std::to_string(100000 + i) + "," + nl;
    doc += "\"name\":" + std::string(sp) + "\"" + Word(rng) + "_" + std::to_string(rng() % 10000) + "\"," + nl;
    doc += "\"active\":" + std::string(sp) + (rng() % 2 ? "true" : "false") + "," + nl;
    doc += "\"score\":" + std::string(sp) + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000) +
           "e-" + std::to_string(rng() % 20) + "," + nl;
    doc += "\"parent\":" + std::string(sp) + "null," + nl;
    doc += "\"tags\":" + std::string(sp) + "[\"" + Word(rng) + "\",\"" + Word(rng) + "\",\"" + Word(rng) + "\"]," + nl;
    doc += "\"values\":" + std::string(sp) + "[" + std::to_string(rng() % 100) + "," + std::to_string(-int(rng() % 5000)) +
           ",3.25,0," + std::to_string(rng()) + "]," + nl;
    doc += "\"address\":" + std::string(sp) + "{\"street\":\"" + std::to_string(rng() % 999) + " " + Word(rng) +
           " street\",\"city\":\"" + Word(rng) + "\",\"zip\":\"" + std::to_string(10000 + rng() % 89999) + "\"}," + nl;
    std::string note;
    const size_t words = 5 + rng() % 60;
    for (size_t w = 0; w < words; ++w) note += Word(rng) + " ";
    note += "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \\\"quoted\\\" line\\nnext\\tcol \\u00e9";
    doc += "\"note\":" + std::string(sp) + "\"" + note + "\"";
    doc += pretty ? "\n  }" : "}";
  }
  doc += "\n]\n";
  return doc;
}

const std::string& Document() {
  static const std::string doc = [] {
    std::string d = MakeDocument(kDocumentBytes);
    if (qarn::Status st = qarn::json::validateStrictJSONBytes(d); !st) {
      std::fprintf(stderr, "generated document rejected: %s\n", st.error().message.c_str());
      std::abort();
    }
    return d;
  }();
  return doc;
}

// MakeW2Document builds the input_json of the W2 workload as
// bench/make_inputs.py writes it (Python's json.dumps, every other record
// indented by 4 with one array item to a line): the same records as
// MakeDocument, with more whitespace and no \u escapes.
std::string MakeW2Document(size_t size) {
  std::mt19937 rng(42);
  std::string doc = "[\n";
  for (int i = 0; doc.size() < size; ++i) {
    const bool pretty = i % 2 == 0;
    const std::string in1 = pretty ? "\n    " : "";
    const std::string in2 = pretty ? "\n        " : "";
    const std::string sep = pretty ? "," : ", ";
    const auto list = [&](const std::vector<std::string>& items) {
      std::string out = "[";
      for (size_t k = 0; k < items.size(); ++k) out += (k ? sep : "") + in2 + items[k];
      return out + in1 + "]";
    };
    if (i > 0) doc += ",\n";
    doc += "{" + in1 + "\"id\": " + std::to_string(100000 + i);
    doc += sep + in1 + "\"name\": \"" + Word(rng) + "_" + std::to_string(rng() % 10000) + "\"";
    doc += sep + in1 + "\"active\": " + (rng() % 2 ? "true" : "false");
    doc += sep + in1 + "\"score\": " + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000) + "e-0" +
           std::to_string(rng() % 10);
    doc += sep + in1 + "\"parent\": null";
    doc += sep + in1 + "\"tags\": " + list({"\"" + Word(rng) + "\"", "\"" + Word(rng) + "\"", "\"" + Word(rng) + "\""});
    doc += sep + in1 + "\"values\": " +
           list({std::to_string(rng() % 100), std::to_string(-int(rng() % 5000)), "3.25", "0", std::to_string(rng())});
    doc += sep + in1 + "\"address\": {" + in2 + "\"street\": \"" + std::to_string(rng() % 999) + " " + Word(rng) +
           " street\"" + sep + in2 + "\"city\": \"" + Word(rng) + "\"" + sep + in2 + "\"zip\": \"" +
           std::to_string(10000 + rng() % 89999) + "\"" + in1 + "}";
    std::string note;
    const size_t words = 5 + rng() % 60;
    for (size_t w = 0; w < words; ++w) note += (w ? " " : "") + Word(rng);
    note += " caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \\\"quoted\\\" line\\nnext\\tcol";
    doc += sep + in1 + "\"note\": \"" + note + "\"" + (pretty ? "\n}" : "}");
  }
  doc += "\n]\n";
  return doc;
}

// QARN_BENCH_W2_DOC=FILE takes the text from FILE instead (the doc.json that
// bench/run_workloads.sh prepares).
const std::string& W2Document() {
  static const std::string doc = [] {
    std::string d;
    if (const char* path = std::getenv("QARN_BENCH_W2_DOC")) {
      std::FILE* f = std::fopen(path, "rb");
      if (f == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::abort();
      }
      char buf[1 << 16];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) d.append(buf, n);
      std::fclose(f);
    } else {
      d = MakeW2Document(kDocumentBytes);
    }
    if (qarn::Status st = qarn::json::validateStrictJSONBytes(d); !st) {
      std::fprintf(stderr, "generated W2 document rejected: %s\n", st.error().message.c_str());
      std::abort();
    }
    return d;
  }();
  return doc;
}

// An encode request body: the document itself carried as one escaped string.
const std::string& RequestBody() {
  static const std::string body = [] {
    std::string b = "{\"input_json\":";
    qarn::json::AppendQuoted(b, Document());
    b += ",\"encryption\":{\"enabled\":false}}";
    return b;
  }();
  return body;
}

void BM_Validate(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    qarn::Status st = qarn::json::validateStrictJSONBytes(doc);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

// validateStrictJSONBytes of W2's input_json, and the two passes that can
// accept a valid text alone (the token-at-a-time quick validator and the
// structural index), side by side in one binary.
const std::string& DocumentArg(const benchmark::State& state) { return state.range(0) ? W2Document() : Document(); }

void BM_ValidateW2Document(benchmark::State& state) {
  const std::string& doc = W2Document();
  for (auto _ : state) {
    qarn::Status st = qarn::json::validateStrictJSONBytes(doc);
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel("level " + std::to_string(kJsonLevel));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ValidateW2Document)->Unit(benchmark::kMillisecond);

void BM_QuickValidate(benchmark::State& state) {
  const std::string& doc = DocumentArg(state);
  const auto level = qarn::json::internal::CurrentScanLevel();
  for (auto _ : state) {
    if (!qarn::json::internal::QuickValidate(doc, level)) state.SkipWithError("not accepted");
  }
  state.SetLabel("level " + std::to_string(kJsonLevel));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_QuickValidate)->ArgName("w2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StructuralValidate(benchmark::State& state) {
  const std::string& doc = DocumentArg(state);
  const auto level = qarn::json::internal::CurrentScanLevel();
  for (auto _ : state) {
    if (!qarn::json::internal::StructuralValidate(doc, level)) state.SkipWithError("not accepted");
  }
  state.SetLabel("level " + std::to_string(kJsonLevel));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_StructuralValidate)->ArgName("w2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    qarn::Result<qarn::json::Value> v = qarn::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseEscapedRequestBody(benchmark::State& state) {
  const std::string& body = RequestBody();
  for (auto _ : state) {
    qarn::Result<qarn::json::Value> v = qarn::json::Parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseEscapedRequestBody)->Unit(benchmark::kMillisecond);

// The outer half of the worker's read alone: the body decoded where it lies.
void BM_ParseInPlaceEscapedRequestBody(benchmark::State& state) {
  const std::string& body = RequestBody();
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    work = body;
    state.ResumeTiming();
    qarn::Result<qarn::json::Value> v = qarn::json::ParseInPlace(work);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel("level " + std::to_string(kJsonLevel));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseInPlaceEscapedRequestBody)->Unit(benchmark::kMillisecond);

// As the worker reads an encode body: decoded where it lies, then the inner
// document validated. The copy that restores the body is not timed.
void BM_ParseInPlaceEscapedRequestBodyAndValidate(benchmark::State& state) {
  const std::string& body = RequestBody();
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    work = body;
    state.ResumeTiming();
    qarn::Result<qarn::json::Value> v = qarn::json::ParseInPlace(work);
    if (!v || v->members().empty()) state.SkipWithError("parse failed");
    qarn::Status st = qarn::json::validateStrictJSONBytes(v->members()[0].second.text());
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel("level " + std::to_string(kJsonLevel));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseInPlaceEscapedRequestBodyAndValidate)->Unit(benchmark::kMillisecond);

void BM_RapidJsonSax(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream in(doc.c_str());
    rapidjson::ParseResult r = reader.Parse<kRapidFlags>(in, handler);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_RapidJsonSax)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<kRapidFlags>(doc.c_str(), doc.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomEscapedRequestBody(benchmark::State& state) {
  const std::string& body = RequestBody();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<kRapidFlags>(body.c_str(), body.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_RapidJsonDomEscapedRequestBody)->Unit(benchmark::kMillisecond);

const std::string& Base64Text(bool line_breaks) {
  static const std::string plain = [] {
    std::string t;
    std::mt19937_64 rng(1);
    qarn::Bytes data(kBase64Bytes / 4 * 3);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    return qarn::EncodeBase64(data);
  }();
  static const std::string wrapped = [] {
    std::string t;
    t.reserve(plain.size() + plain.size() / 76 * 2 + 2);
    for (size_t i = 0; i < plain.size(); i += 76) t += plain.substr(i, 76) + "\r\n";
    return t;
  }();
  return line_breaks ? wrapped : plain;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string& text = Base64Text(state.range(0) != 0);
  for (auto _ : state) {
    qarn::Result<qarn::Bytes> out = qarn::DecodeBase64(text);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64Decode)->ArgName("crlf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  const std::string& text = Base64Text(false);
  std::string out(text.size() / 4 * 3, '\0');
  for (auto _ : state) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_OpenSslDecodeBlock)->Unit(benchmark::kMillisecond);

// The same with a fresh output buffer per call, as DecodeBase64 returns one:
// the page faults of first touching 34 MB are part of every real decode.
void BM_OpenSslDecodeBlockFreshBuffer(benchmark::State& state) {
  const std::string& text = Base64Text(false);
  for (auto _ : state) {
    qarn::Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_OpenSslDecodeBlockFreshBuffer)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
  qarn::Bytes data(kBase64Bytes / 4 * 3, 0x5A);
  for (auto _ : state) {
    std::string text = qarn::EncodeBase64(data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

}  // namespace
