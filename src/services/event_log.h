// The module's event-log lines: logEvent(0, text, 3, "Memory Mgr") through
// the host object. Formatted texts are built in a local buffer first.
#pragma once

namespace qdmm {

void logEvent(const char* text);
// printf-style; the text is formatted into a 256-byte local buffer.
void logEventf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qdmm
