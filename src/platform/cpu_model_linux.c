// The processor-feature table that the compiler's __builtin_cpu_supports
// reads, filled from the C library's probe instead of probing again.
//
// The compiler runtime (libgcc's cpuinfo.o) defines the table and fills it
// in a constructor of its own, which asks the processor some twenty `cpuid`
// questions; each one leaves a virtual machine for the hypervisor (about
// 1.5 us apiece here), 14 us at every start of a process that answers in
// well under a millisecond. The C library has asked the same questions
// before any constructor runs, and keeps the answers. This object is linked
// into the static executables ahead of every archive, so the runtime's
// member is never pulled in and its constructor never runs.
//
// The layout and the bit numbers are the compiler's ABI between generated
// code and its runtime (struct __processor_model and enum processor_features
// of gcc's i386-cpuinfo.h; clang reads the same symbols). Every feature of
// the first word is filled. The vendor is filled; the processor type and
// subtype and the second word of features are left empty, so
// __builtin_cpu_is("znver3") and __builtin_cpu_supports of a feature past
// AVX512VBMI2 (gfni, vpclmulqdq and later) read as false: nothing here asks
// for them, and tests/platform/cpu_model_test.cc checks the table against
// the kernel's view.
#include <cpuid.h>
#include <stddef.h>
#include <sys/platform/x86.h>

// C rather than C++: the C library's header is C.

enum { kVendorIntel = 1, kVendorAmd = 2, kVendorOther = 3 };

struct bit {
  unsigned builtin;  // enum processor_features
  unsigned libc;     // x86_cpu_* of <sys/platform/x86.h>
};

// Whether the C library found feature `index` usable, as its header's
// x86_cpu_active answers, with an unsigned shift: the header's `1 << bit`
// overflows for the last bit of a word.
static int active(unsigned index) {
  enum { kWordBits = 8 * sizeof(unsigned), kLeafBits = 4 * kWordBits };
  const struct cpuid_feature* leaf = __x86_get_cpuid_feature_leaf(index / kLeafBits);
  const unsigned in_leaf = index % kLeafBits;
  return (leaf->active_array[in_leaf / kWordBits] >> (in_leaf % kWordBits)) & 1u;
}

static const struct bit kFirstWord[] = {
    {0, x86_cpu_CMOV},
    {1, x86_cpu_MMX},
    {2, x86_cpu_POPCNT},
    {3, x86_cpu_SSE},
    {4, x86_cpu_SSE2},
    {5, x86_cpu_SSE3},
    {6, x86_cpu_SSSE3},
    {7, x86_cpu_SSE4_1},
    {8, x86_cpu_SSE4_2},
    {9, x86_cpu_AVX},
    {10, x86_cpu_AVX2},
    {11, x86_cpu_SSE4A},
    {12, x86_cpu_FMA4},
    {13, x86_cpu_XOP},
    {14, x86_cpu_FMA},
    {15, x86_cpu_AVX512F},
    {16, x86_cpu_BMI1},
    {17, x86_cpu_BMI2},
    {18, x86_cpu_AES},
    {19, x86_cpu_PCLMULQDQ},
    {20, x86_cpu_AVX512VL},
    {21, x86_cpu_AVX512BW},
    {22, x86_cpu_AVX512DQ},
    {23, x86_cpu_AVX512CD},
    {24, x86_cpu_AVX512ER},
    {25, x86_cpu_AVX512PF},
    {26, x86_cpu_AVX512_VBMI},
    {27, x86_cpu_AVX512_IFMA},
    {28, x86_cpu_AVX512_4VNNIW},
    {29, x86_cpu_AVX512_4FMAPS},
    {30, x86_cpu_AVX512_VPOPCNTDQ},
    {31, x86_cpu_AVX512_VBMI2},
};

struct __processor_model {
  unsigned int __cpu_vendor;
  unsigned int __cpu_type;
  unsigned int __cpu_subtype;
  unsigned int __cpu_features[1];
};

// The runtime sizes the second word array by its feature count; four words
// cover every feature gcc 12 and clang 14 know.
__attribute__((visibility("default"))) struct __processor_model __cpu_model;
__attribute__((visibility("default"))) unsigned int __cpu_features2[4];

// Called by __builtin_cpu_init and, as the runtime's own is, as a
// constructor of the first priority, so the table is filled before any
// other static initialiser can ask.
__attribute__((visibility("default"), constructor(101))) int __cpu_indicator_init(void) {
  if (__cpu_model.__cpu_vendor != 0) return 0;
  unsigned features = 0;
  for (size_t i = 0; i < sizeof kFirstWord / sizeof kFirstWord[0]; ++i) {
    if (active(kFirstWord[i].libc)) features |= 1u << kFirstWord[i].builtin;
  }
  // The vendor's name is the one question the C library's table does not
  // answer: one `cpuid` (leaf 0 exists on every x86-64 processor, so
  // __get_cpuid's second question, the highest leaf, is not asked).
  unsigned max = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, max, ebx, ecx, edx);
  (void)max;
  unsigned vendor = kVendorOther;
  if (ebx == signature_INTEL_ebx && ecx == signature_INTEL_ecx && edx == signature_INTEL_edx) {
    vendor = kVendorIntel;
  } else if (ebx == signature_AMD_ebx && ecx == signature_AMD_ecx && edx == signature_AMD_edx) {
    vendor = kVendorAmd;
  }
  __cpu_model.__cpu_features[0] = features;
  __cpu_model.__cpu_vendor = vendor;
  return 0;
}
