// The checking build's asserts. QDMM_CHECKING is 0 (release: the checks
// below compile to nothing and evaluate nothing), 1 (cheap asserts with a
// message) or 2 (also the expensive checks, such as walking an owner's
// chunks after every block operation). The build sets it (CMake option
// QDMM_CHECKING).
//
// The damage detection the module promises in every build (tags, zone
// words, the FSRLS/GlobalFSRLS codes) is not made of these: it stays on
// in release. These catch the module's own faults, and a failed one ends
// the process.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef QDMM_CHECKING
#define QDMM_CHECKING 0
#endif

namespace qdmm::checking {

inline constexpr int kLevel = QDMM_CHECKING;

// Writes "file:line: check failed: what: message" to stderr and aborts.
// Nothing on this path allocates beyond what fprintf does: the failure may
// be in the allocator under the standard streams.
[[noreturn, gnu::cold, gnu::noinline]] inline void fail(const char* file, int line, const char* what,
                                                       const char* message) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, what, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qdmm::checking

// QDMM_ASSERT(cond, "message"): level 1 and above. The message says what
// must hold, in the module's words ("next's prev link is b").
// QDMM_EXPENSIVE_CHECK(expr): level 2; expr gives a std::string (or
// anything with empty() and c_str()) that is empty when all is sound and
// says what is wrong otherwise (diag/check.h's functions).
// Below their level both stay unevaluated operands of sizeof, so a variable
// used only by a check is still used and nothing runs.
#if QDMM_CHECKING >= 1
#define QDMM_ASSERT(cond, message) \
  (static_cast<bool>(cond) ? void(0) : ::qdmm::checking::fail(__FILE__, __LINE__, #cond, message))
#else
#define QDMM_ASSERT(cond, message) static_cast<void>(sizeof(static_cast<bool>(cond)) + sizeof(message))
#endif

#if QDMM_CHECKING >= 2
#define QDMM_EXPENSIVE_CHECK(expr)                                                 \
  do {                                                                             \
    const auto qdmmCheckResult_ = (expr);                                          \
    if (!qdmmCheckResult_.empty())                                                 \
      ::qdmm::checking::fail(__FILE__, __LINE__, #expr, qdmmCheckResult_.c_str()); \
  } while (false)
#else
#define QDMM_EXPENSIVE_CHECK(expr) static_cast<void>(sizeof((expr).empty()))
#endif
