// vectors_regenerate rewrites the artifact and sign-block vectors under
// tests/vectors/testdata (or the folder given as its argument). The
// RSA-wrapped artifacts are randomized and are written only when missing, so
// a regeneration leaves them alone.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "vectors/format_vectors.h"

namespace {

bool writeAll(const std::string& dir, const std::vector<qarn::vectors::FileVector>& vectors, bool keepExisting) {
  std::filesystem::create_directories(dir);
  for (const auto& v : vectors) {
    const std::string bin = dir + "/" + v.name + ".bin";
    if (keepExisting && std::filesystem::exists(bin)) continue;
    if (!qarn::platform::WriteFile(bin, v.bytes, 0644) ||
        !qarn::platform::WriteFile(dir + "/" + v.name + ".expect", qarn::AsBytes(v.expect), 0644)) {
      std::fprintf(stderr, "cannot write %s\n", bin.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qarn::vectors;
  const std::string root = argc > 1 ? argv[1] : TestdataDir();
  auto key = LoadFixtureKey();
  if (!key) {
    std::fprintf(stderr, "fixture key: %s\n", key.error().message.c_str());
    return 1;
  }
  auto artifacts = BuildArtifactVectors();
  auto rsaArtifacts = BuildRsaArtifactVectors(*key);
  auto blocks = BuildSignBlockVectors(*key);
  for (auto* r : {&artifacts, &rsaArtifacts, &blocks}) {
    if (!*r) {
      std::fprintf(stderr, "%s\n", r->error().message.c_str());
      return 1;
    }
  }
  if (!writeAll(root + "/artifact", *artifacts, false) || !writeAll(root + "/artifact", *rsaArtifacts, true) ||
      !writeAll(root + "/signblock", *blocks, false)) {
    return 1;
  }
  return 0;
}
