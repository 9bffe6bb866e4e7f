#pragma once

// Which sanitizer the build runs under: g++ defines a macro, clang answers __has_feature.
#if defined(__has_feature)
#define POSTERN_HAS_FEATURE(name) __has_feature(name)
#else
#define POSTERN_HAS_FEATURE(name) 0
#endif

namespace postern::runtime {

#if defined(__SANITIZE_ADDRESS__) || POSTERN_HAS_FEATURE(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || POSTERN_HAS_FEATURE(thread_sanitizer)
inline constexpr bool thread_sanitized = true;
#else
inline constexpr bool thread_sanitized = false;
#endif

}  // namespace postern::runtime
