// SPDX-License-Identifier: MIT
// Whether this unit is built with a sanitizer: GCC says so with
// __SANITIZE_*__, Clang with __has_feature. Everything that must know reads
// these constants, never the compilers' own words.
#ifndef STDSFTP_SERVICE_SANITIZERS_H_
#define STDSFTP_SERVICE_SANITIZERS_H_

namespace stdsftp {

// For the preprocessor: 1 or 0.
#if defined(__SANITIZE_ADDRESS__)
#define STDSFTP_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STDSFTP_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef STDSFTP_ADDRESS_SANITIZER
#define STDSFTP_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define STDSFTP_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STDSFTP_THREAD_SANITIZER 1
#endif
#endif
#ifndef STDSFTP_THREAD_SANITIZER
#define STDSFTP_THREAD_SANITIZER 0
#endif

inline constexpr bool kAddressSanitizer = STDSFTP_ADDRESS_SANITIZER;
inline constexpr bool kThreadSanitizer = STDSFTP_THREAD_SANITIZER;
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SANITIZERS_H_
