// A C++ test of a module's code built with `pkg-config --cflags --libs
// qdmemmgr-host` and nothing else: qdhost::Host around the installed module,
// and the OS stand-in's live count (a qdos control) to see every chunk back.
// argv[1]: the installed libqdmemmgr.so.
#include <cstdio>

#include "qdhost/host.h"
#include "qdos/qdos.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  bool ok = true;
  {
    qdhost::Host host;
    if (!host.loadModule(argv[1])) {
      std::fprintf(stderr, "%s\n", host.lastError().c_str());
      return 1;
    }
    if (!host.start(100, 40)) return 1;
    const QdHandle h = host.workspaceHandle(host.createWorkspace());
    void* b = host.fs()->FSGET(h, 100, 7, 3);
    ok = b != nullptr && qdosLiveChunks() > 0;
    host.fs()->FSRLS(h, b);
    ok = host.stop(0) && ok;
  }
  ok = ok && qdosLiveChunks() == 0 && qdosLiveHeapBlocks() == 0;
  std::printf("cpp host and qdos through pkg-config: %s\n", ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
