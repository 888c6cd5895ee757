#pragma once

namespace qdmalloc {

// Called once this library's initialisers have all run (ready.cpp): from
// then on a call may start the module.
void markInitialised();

}  // namespace qdmalloc
