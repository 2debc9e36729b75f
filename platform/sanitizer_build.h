// Which sanitizer this translation unit is compiled with, for the few places whose work or bounds depend on
// it (the sanitizers bring their own allocator, shadow memory and threads). GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 defines neither and answers __has_feature instead.
//
// COGNIFLUX_ADDRESS_SANITIZER and COGNIFLUX_THREAD_SANITIZER are 1 or 0, for #if.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define COGNIFLUX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COGNIFLUX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef COGNIFLUX_ADDRESS_SANITIZER
#define COGNIFLUX_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define COGNIFLUX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COGNIFLUX_THREAD_SANITIZER 1
#endif
#endif
#ifndef COGNIFLUX_THREAD_SANITIZER
#define COGNIFLUX_THREAD_SANITIZER 0
#endif
