// Shared helpers of the service implementations.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qdhost/call_log.h"

namespace qdhost::detail {

// Adds a call to the live host's call log (no host: nothing).
void recordCall(Call call);

inline std::uint64_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A text argument as the log keeps it ("(null)" for a null pointer).
inline std::string textOf(const char* text) { return text ? text : "(null)"; }

}  // namespace qdhost::detail
