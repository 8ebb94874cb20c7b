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
