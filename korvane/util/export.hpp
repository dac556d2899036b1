// Marks the library's public API. The library is compiled with hidden visibility, so in the
// shared library only what a public header marks with KORVANE_EXPORT is exported.
#pragma once

#define KORVANE_EXPORT __attribute__((visibility("default")))
