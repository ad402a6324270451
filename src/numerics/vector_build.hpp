// The one mechanism that picks a vector kernel's build: every kernel is
// compiled twice, for AVX2 and for any x86-64 (SSE2), and a table of function
// pointers chosen when the kernel is first used selects the build this
// processor runs. Both builds do the same operations in the same order on
// every element (the build contracts no multiply and add), so they give the
// same bits. Defining QELGEN_NO_VECTOR_KERNELS at build time leaves only the
// plain build.
#pragma once

#if defined(__x86_64__) && !defined(QELGEN_NO_VECTOR_KERNELS)
#define QELGEN_AVX2_BUILD 1
#define QELGEN_AVX2 __attribute__((target("avx2")))
#endif

// Whether the AVX2 build runs: where the processor has AVX2, unless the
// caller asks for the plain build (tests compare the two).
inline bool useAvx2Build(bool plainVectors) {
#ifdef QELGEN_AVX2_BUILD
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 && !plainVectors;
#else
  (void)plainVectors;
  return false;
#endif
}
