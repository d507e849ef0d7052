#pragma once
// RUVEX_TEST_ASAN is defined in an AddressSanitizer build: g++ names one with
// __SANITIZE_ADDRESS__, clang 14 through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define RUVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUVEX_TEST_ASAN 1
#endif
#endif
