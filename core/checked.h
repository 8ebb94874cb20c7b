// Whether this build checks every memory access (AddressSanitizer: the test and fuzzing
// builds). The hottest loops force their bodies inline, one copy per opcode or kind, only
// without the checks: under them the compilers take minutes over such a function, and the
// checks find the same faults in the bodies compiled as functions of their own.
#pragma once
#if defined(__SANITIZE_ADDRESS__)
#define QZ_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_CHECKED_BUILD 1
#endif
#endif
#ifndef QZ_CHECKED_BUILD
#define QZ_CHECKED_BUILD 0
#endif

// The hot loops' helpers (the CPUs' instruction parts, the sound chips' per-sample bodies) are
// forced inline in optimising GCC builds. Unoptimised builds (the debug build) leave them as
// calls, and clang (the fuzzing build) chooses: forced, it spends many minutes on each loop
// under the sanitizers. The instructions are the same either way.
#if defined(__OPTIMIZE__) && !defined(__clang__)
#define QZ_HOT_INLINE inline __attribute__((always_inline))
#define QZ_HOT_INLINE_LAMBDA __attribute__((always_inline))
#else
#define QZ_HOT_INLINE inline
#define QZ_HOT_INLINE_LAMBDA
#endif
