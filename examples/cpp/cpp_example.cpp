// A module developer's test of their own code against the memory manager,
// in C++: the same "name table" as the C example, with qdhost::Host, whose
// error services throw qdhost::Signal, and whose services keep a record of
// every call. Exit status 0 when every check held.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace {

int failures = 0;
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  ++failures;
}

constexpr uint16_t kNameType = 7;
constexpr uint16_t kZone = 3;

// The code under test: a copy of name in the workspace's free storage.
char* keepName(const QdFsInterface* fs, QdHandle h, const std::string& name) {
  auto* copy = static_cast<char*>(fs->FSGET(h, static_cast<uint32_t>(name.size() + 1), kNameType, kZone));
  std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

// The signal that ends f, or none.
template <class F>
std::string signalOf(F f) {
  try {
    f();
  } catch (const qdhost::Signal& s) {
    return s.what();
  }
  return "no signal";
}

}  // namespace

int main() {
  qdhost::Host host;
  host.config().set("MemoryManagement", "IncrementSizeForSessionPool", "2");
  host.config().set("MemoryManagement", "LeakReport", "1");
  if (!host.loadModule(QDMM_MODULE)) {
    std::fprintf(stderr, "%s\n", host.lastError().c_str());
    return 1;
  }
  if (const qdhost::StepResult r = host.start(100, 40); !r) {
    std::fprintf(stderr, "the module did not start: %s\n", r.message.c_str());
    return 1;
  }
  const QdFsInterface* fs = host.fs();
  const QdArInterface* ar = host.ar();
  const uint32_t ws = host.createWorkspace();
  QdHandle h = host.workspaceHandle(ws);

  char* name = keepName(fs, h, "Revenue by region");
  check(fs->FSOSIZE(h, name) == 18, "FSOSIZE gives the size asked for");
  check(fs->FSOTYP(h, name) == kNameType, "FSOTYP gives the type");

  void* list = ar->ARCREATE(h, 4, 0, 8, kZone);
  for (int32_t i = 0; i < 100; ++i) ar->ARAPPEND(h, &list, &i, 1, 0);
  check(ar->ARCOUNT(h, &list) == 100, "100 elements appended");
  ar->ARFREE(h, &list);

  // Errors are exceptions: the module leaves nothing behind when one passes.
  check(signalOf([&] { fs->FSGET(h, 10, kNameType, 1); }) == "workspace error FSGET03", "zone 1 is refused");
  check(signalOf([&] { fs->FSRLS(h, name); fs->FSRLS(h, name); }) == "workspace error FSRLS02",
        "a second release is refused");
  qdosSetChunkBudget(0);
  check(signalOf([&] { fs->FSGET(h, 1u << 20, kNameType, kZone); }) == "workspace no-memory 256",
        "no chunk left: no memory");
  qdosSetChunkBudget(-1);

  // What the services saw.
  check(host.errors().raised().size() == 3, "three signals raised");
  check(host.calls().count("wmAlloc") == 1, "one WorkspaceMemory record");

  // A forgotten block: the leak report names it when the workspace goes.
  keepName(fs, h, "Margin");
  host.destroyWorkspace(ws);
  bool reported = false;
  for (const std::string& e : host.events()) reported |= e == "  type 7: 1 blocks, 7 bytes";
  check(reported, "the leak report names the forgotten block");

  const qdhost::StepResult stopped = host.stop(0);
  check(static_cast<bool>(stopped), "modDestruct");
  check(host.workspaces().liveAllocations() == 0, "every WorkspaceMemory record given back");
  check(qdosLiveChunks() == 0 && qdosLiveHeapBlocks() == 0, "all memory came back");
  if (failures != 0) return 1;
  std::printf("cpp example: ok\n");
  return 0;
}
