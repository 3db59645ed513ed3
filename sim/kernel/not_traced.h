// Marks the simulated platform's own plumbing that runs per character on every call (name folding,
// path walks, the printf engine): the fuzz build gives it no coverage counters or comparison
// tracing, which told the fuzzers nothing about the drivers and cost them most of such a call.
// Every other build, and every check, is unchanged.
#pragma once

#if defined(__clang__)
#define SIM_NOT_TRACED __attribute__((no_sanitize("coverage")))
// Every function defined between the two is marked.
#define SIM_NOT_TRACED_BEGIN \
    _Pragma("clang attribute push(__attribute__((no_sanitize(\"coverage\"))), apply_to = function)")
#define SIM_NOT_TRACED_END _Pragma("clang attribute pop")
#else
#define SIM_NOT_TRACED
#define SIM_NOT_TRACED_BEGIN
#define SIM_NOT_TRACED_END
#endif
