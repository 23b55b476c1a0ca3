#pragma once
// QEN_TARGET_CLONES(...): a function compiled once per named instruction set
// and chosen when the program loads. ThreadSanitizer instruments the
// load-time chooser, which then runs before its own runtime is ready and
// crashes; its builds get the default form only.

#if defined(__SANITIZE_THREAD__)
#define QEN_TARGET_CLONES(...)
#else
#define QEN_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
