/*
 * Composes a signal's message from its route and kind, such as "direct no-memory 64" for a value
 * of 64.
 */
#include "qdhost/signal.h"

namespace qdhost {

Signal::Signal(Route route, SignalKind kind, std::string code, std::uint32_t value, QdHandle handle)
    : route_(route), kind_(kind), code_(std::move(code)), value_(value), handle_(handle) {
  what_ = route == Route::Workspace ? "workspace " : "direct ";
  what_ += kind == SignalKind::Error ? "error " + code_ : "no-memory " + std::to_string(value_);
}

}  // namespace qdhost
