// Which sanitizer a test binary is built with, for the few tests that replace operator new or
// delete: ThreadSanitizer brings its own, which may not be replaced.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KORVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_THREAD_SANITIZER 1
#endif
#endif
#ifndef KORVANE_THREAD_SANITIZER
#define KORVANE_THREAD_SANITIZER 0
#endif
