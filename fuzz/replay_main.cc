// A plain driver for the fuzz targets: runs LLVMFuzzerTestOneInput once on
// every file named on the command line, and on every file under each named
// directory (in lexical order). It lets every build, with any compiler and no
// fuzzing runtime, replay the seed corpora and the inputs that once broke a
// target as ordinary tests. A broken property aborts the process, as it would
// under libFuzzer; a path that cannot be read fails the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool replayFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past the end are caught by
  // the address sanitizer as they would be under libFuzzer.
  std::vector<uint8_t> exact(data);
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Paths first: a target may change its working directory when initialised.
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p = fs::absolute(argv[i], ec);
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inDir;
      for (const auto& e : fs::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) inDir.push_back(e.path());
      }
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else {
      files.push_back(p);
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t done = 0;
  for (const auto& f : files) {
    if (!replayFile(f)) return 1;
    ++done;
  }
  std::printf("replayed %zu inputs\n", done);
  return 0;
}
