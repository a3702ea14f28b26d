// The compiler's processor-feature table, as the static executables fill it
// from the C library's probe: every feature it claims to answer must agree
// with the kernel's view of the processor.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The "flags" and "vendor_id" lines of the first processor in /proc/cpuinfo.
struct KernelView {
  std::set<std::string> flags;
  std::string vendor;
};

KernelView readCpuinfo() {
  KernelView v;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    std::istringstream rest(line.substr(colon + 1));
    if (key == "vendor_id" && v.vendor.empty()) rest >> v.vendor;
    if (key == "flags" && v.flags.empty()) {
      for (std::string f; rest >> f;) v.flags.insert(f);
    }
  }
  return v;
}

// __builtin_cpu_supports takes a literal, so each row carries its own call.
#define FEATURE(builtin, kernel) {builtin, kernel, [] { return __builtin_cpu_supports(builtin) != 0; }}

struct Feature {
  const char* builtin;
  const char* kernel;
  bool (*supported)();
};

const Feature kFeatures[] = {
    FEATURE("cmov", "cmov"),
    FEATURE("mmx", "mmx"),
    FEATURE("popcnt", "popcnt"),
    FEATURE("sse", "sse"),
    FEATURE("sse2", "sse2"),
    FEATURE("sse3", "pni"),
    FEATURE("ssse3", "ssse3"),
    FEATURE("sse4.1", "sse4_1"),
    FEATURE("sse4.2", "sse4_2"),
    FEATURE("avx", "avx"),
    FEATURE("avx2", "avx2"),
    FEATURE("sse4a", "sse4a"),
    FEATURE("fma4", "fma4"),
    FEATURE("xop", "xop"),
    FEATURE("fma", "fma"),
    FEATURE("avx512f", "avx512f"),
    FEATURE("bmi", "bmi1"),
    FEATURE("bmi2", "bmi2"),
    FEATURE("aes", "aes"),
    FEATURE("pclmul", "pclmulqdq"),
    FEATURE("avx512vl", "avx512vl"),
    FEATURE("avx512bw", "avx512bw"),
    FEATURE("avx512dq", "avx512dq"),
    FEATURE("avx512cd", "avx512cd"),
    FEATURE("avx512er", "avx512er"),
    FEATURE("avx512pf", "avx512pf"),
    FEATURE("avx512vbmi", "avx512vbmi"),
    FEATURE("avx512ifma", "avx512ifma"),
    FEATURE("avx5124vnniw", "avx512_4vnniw"),
    FEATURE("avx5124fmaps", "avx512_4fmaps"),
    FEATURE("avx512vpopcntdq", "avx512_vpopcntdq"),
    FEATURE("avx512vbmi2", "avx512_vbmi2"),
};

TEST(CpuModel, EveryFeatureOfTheFirstWordAgreesWithTheKernel) {
  const KernelView kernel = readCpuinfo();
  ASSERT_FALSE(kernel.flags.empty()) << "no flags line in /proc/cpuinfo";
  // The baseline of x86-64: a table left empty would fail here.
  ASSERT_TRUE(__builtin_cpu_supports("sse2"));
  for (const Feature& f : kFeatures) {
    EXPECT_EQ(f.supported(), kernel.flags.count(f.kernel) == 1) << f.builtin;
  }
}

TEST(CpuModel, VendorAgreesWithTheKernel) {
  const KernelView kernel = readCpuinfo();
  EXPECT_EQ(__builtin_cpu_is("amd") != 0, kernel.vendor == "AuthenticAMD");
  EXPECT_EQ(__builtin_cpu_is("intel") != 0, kernel.vendor == "GenuineIntel");
}

}  // namespace
