// A whole request through serveOnce and the worker's own method table, in a
// fresh temporary working directory that holds an RSA key pair (key.pem,
// pub.pem, pub.der) for requests to name. Whatever the input, the worker
// either rejects it (exit 2, or 3 when even an error response cannot be
// framed: a reason on the diagnostic stream, nothing on the output) or
// answers with exactly one well-formed response frame that carries the
// request's id.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "common/io.h"
#include "fuzz_check.h"
#include "platform/buffered.h"
#include "platform/stdio.h"
#include "worker/process/frame.h"
#include "worker/process/handler.h"
#include "worker/process/meta.h"
#include "worker/process/serve.h"

namespace {

namespace fs = std::filesystem;

std::set<fs::path>* fixtures;
std::string* workDir;
const qarn::worker::methodTable* table;

void WriteKeys() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  FUZZ_CHECK(key != nullptr);
  FILE* f = std::fopen("key.pem", "w");
  FUZZ_CHECK(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(f);
  f = std::fopen("pub.pem", "w");
  FUZZ_CHECK(f && PEM_write_PUBKEY(f, key) == 1);
  std::fclose(f);
  f = std::fopen("pub.der", "w");
  FUZZ_CHECK(f && i2d_PUBKEY_fp(f, key) == 1);
  std::fclose(f);
  EVP_PKEY_free(key);
}

// RemoveNewFiles keeps the working directory to its fixtures between runs.
void RemoveNewFiles() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) {
    if (!fixtures->count(entry.path().filename())) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writes to a closed pipe are errors in the worker, not signals.
  qarn::platform::IgnoreBrokenPipe();
#ifdef _WIN32
  // No mkdtemp: a random name, created exclusively.
  std::string dir;
  std::random_device rd;
  for (int i = 0; i < 100 && dir.empty(); ++i) {
    fs::path p = fs::temp_directory_path() / ("qarn-serve-fuzz-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) dir = p.string();
  }
  FUZZ_CHECK(!dir.empty());
  std::error_code cd;
  fs::current_path(dir, cd);
  FUZZ_CHECK(!cd);
#else
  std::string dir = (fs::temp_directory_path() / "qarn-serve-fuzz-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
  FUZZ_CHECK(chdir(dir.c_str()) == 0);
#endif
  workDir = new std::string(dir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*workDir, ec);
  });
  WriteKeys();
  fixtures = new std::set<fs::path>{"key.pem", "pub.pem", "pub.der"};
  table = new qarn::worker::methodTable(qarn::worker::defaultHandlers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  ViewReader src(fuzz::Input(data, size));
  platform::BufferedReader in(src, 4096);
  BytesWriter out;
  BytesWriter diag;
  const int code = worker::serveOnce(in, out, *table, diag);
  RemoveNewFiles();

  if (code == worker::kExitBadRequest || code == worker::kExitResponseNotWritten) {
    FUZZ_CHECK(out.bytes().empty());
    FUZZ_CHECK(!diag.bytes().empty());
    return 0;
  }
  FUZZ_CHECK(code == worker::kExitOK, "exit code %d", code);
  FUZZ_CHECK(diag.bytes().empty(), "%.*s", int(diag.bytes().size()), reinterpret_cast<const char*>(diag.bytes().data()));

  // The request must have been a frame with an id for the worker to answer.
  ViewReader reqSrc(fuzz::Input(data, size));
  platform::BufferedReader reqIn(reqSrc);
  auto request = worker::readFrame(reqIn);
  FUZZ_CHECK(request.has_value());
  auto reqMeta = worker::decodeMeta(request->meta.text());
  FUZZ_CHECK(reqMeta.has_value() && !reqMeta->ID.empty());

  ViewReader respSrc(out.bytes());
  platform::BufferedReader respIn(respSrc);
  auto response = worker::readFrame(respIn);
  FUZZ_CHECK(response.has_value(), "%s", response ? "" : response.error().message.c_str());
  uint8_t extra = 0;
  auto more = respIn.Read(std::span<uint8_t>(&extra, 1));
  FUZZ_CHECK(more.has_value() && *more == 0, "bytes after the response frame");

  auto m = worker::decodeMeta(response->meta.text());
  FUZZ_CHECK(m.has_value(), "%.*s", int(response->meta.size()), response->meta.text().data());
  FUZZ_CHECK(m->Proto == worker::kProto && m->ProtoVer == worker::kProtoVersion);
  FUZZ_CHECK(m->Type == worker::kTypeResponse);
  FUZZ_CHECK(m->ID == reqMeta->ID);
  FUZZ_CHECK(m->Method.empty());
  if (m->Status == worker::kStatusError) {
    FUZZ_CHECK(m->Error.has_value() && !m->Error->Code.empty() && !m->Error->Message.empty());
    FUZZ_CHECK(m->ContentType == worker::kContentTypeOctetStream);
    FUZZ_CHECK(response->body.empty());
  } else {
    FUZZ_CHECK(m->Status == worker::kStatusOk, "status %s", m->Status.c_str());
    FUZZ_CHECK(!m->Error.has_value());
  }
  return 0;
}
