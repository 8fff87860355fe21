#pragma once
// Which instruction set the hot loops run with. They are compiled twice, for the baseline
// x86-64 set and for AVX2, and the version is picked once per process: a wheel stays
// portable and still uses the wider registers where the processor has them.

namespace analytic_quorvin {

/// True when the AVX2 versions run: the processor has AVX2 and the environment variable
/// QUORVIN_KERNELS is not "baseline" (which forces the baseline, to test it on any machine).
bool use_avx2();

/// "avx2" or "baseline".
const char* kernel_version();

}  // namespace analytic_quorvin

// Marks a function to be compiled for AVX2 (x86-64 with GCC or Clang only).
#if defined(__x86_64__) && defined(__GNUC__)
#define QUORVIN_AVX2_VERSION 1
#define QUORVIN_TARGET_AVX2 __attribute__((target("avx2")))
#endif
// Inlined into each version, so that it is compiled with that version's instruction set.
// Loops inside must not be lambdas: a lambda is compiled once, whichever version calls it.
#define QUORVIN_INLINE_BODY inline __attribute__((always_inline))
