// The last initialiser of libqdmalloc.so. The module's objects have
// initialisers of their own that zero parts of its state; a program may call
// malloc before they run (the libraries this one depends on initialise
// first), and a module started then would be wiped by them afterwards. So
// the module starts only once they have run: this file is linked after every
// other object of the library (qdmalloc/CMakeLists.txt), and the initialisers
// of a library without priorities run in link order. Earlier calls are
// served by the bootstrap arena.
#include "ready.h"

namespace {

__attribute__((constructor)) void libraryInitialised() { qdmalloc::markInitialised(); }

}  // namespace
