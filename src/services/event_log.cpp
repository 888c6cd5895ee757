/*
 * Writes lines to the host's event log, dropping them while no host pointer is set.
 */
#include "services/event_log.h"

#include <cstdarg>
#include <cstdio>

#include "services/imports.h"

namespace qdmm {

void logEvent(const char* text) {
  if (g_host != nullptr) g_host->logEvent(0, text, 3, "Memory Mgr");
}

void logEventf(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 255 characters plus the ending null.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  logEvent(buffer);
}

}  // namespace qdmm
