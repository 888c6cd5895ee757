// A module that is the real one with one fault put in on purpose, so that
// the tests can see `qdmm run` find it. It loads the module named by
// QDMM_REAL_MODULE and passes everything through, except what QDMM_FAULT
// names:
//   resize  every 100th FSRESIZE through the free-storage table flips the
//           first byte of the block it answers (contents lost by a resize);
//   leak    modMain takes one chunk from the OS stand-in and never gives it
//           back;
//   nomemory       the 2000th FSGET through the free-storage table ends in
//                  std::bad_alloc, as when the host's event log can no
//                  longer store a line;
//   nomemory-setup modMain ends in std::bad_alloc;
//   nothread-setup modMain ends in the std::system_error (EAGAIN) that
//                  std::thread throws when it cannot map a thread's stack;
//   forget  every 50th FSRLS of a global block through the free-storage
//           table is dropped: the block stays in the global pool until the
//           module's tear-down (whose leak report names it);
//   truncate  after every report request through the free-storage table,
//           every report file in the directory QDMM_FAULT_DIR is cut to
//           half its size, as a module that does not check its writes
//           leaves them on a full disk;
//   noisy   modMain logs an event-log line with control characters and
//           bytes that are not UTF-8 in it (kNoisyLine), and every version
//           answer ends in an escape sequence, as a module may that prints
//           a name it was given.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "qdmm/qdmm.h"
#include "qdos/qdos.h"

namespace {

QdModMainFn realMain = nullptr;
QdModverQueryFn realQuery = nullptr;
const QdBootstrap* realBootstrap = nullptr;
const QdRegistration* realRegistration = nullptr;
const QdFsInterface* realFs = nullptr;
QdFsInterface faultyFs;
std::atomic<unsigned> resizes{0};
std::atomic<unsigned> gets{0};
std::atomic<unsigned> releases{0};
// The chunk of the "leak" fault. It stays reachable (this library is never
// unloaded, see -z nodelete) so that only qdos, not the process's leak
// checker, sees it as not given back.
void* leaked = nullptr;

constexpr const char* kNoisyLine = "Module \x1b]0;owned\x07 says \x1b[2J\x7f\x9b hello";
constexpr const char* kNoisyAnswerEnd = "\x1b[31m";

bool fault(const char* name) {
  const char* f = std::getenv("QDMM_FAULT");
  return f != nullptr && std::strcmp(f, name) == 0;
}

bool loadReal() {
  if (realMain != nullptr) return true;
  const char* path = std::getenv("QDMM_REAL_MODULE");
  void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (library == nullptr) return false;
  realMain = reinterpret_cast<QdModMainFn>(dlsym(library, "modMain"));
  realQuery = reinterpret_cast<QdModverQueryFn>(dlsym(library, "modverQuery"));
  return realMain != nullptr && realQuery != nullptr;
}

void* resizeLosingAByte(QdHandle h, void* block, uint32_t n) {
  void* moved = realFs->FSRESIZE(h, block, n);
  if (moved != nullptr && n > 0 && resizes.fetch_add(1) % 100 == 99) static_cast<uint8_t*>(moved)[0] ^= 0x5A;
  return moved;
}

void* getRunningOutOfMemory(QdHandle h, uint32_t size, uint16_t type, uint16_t zone) {
  if (gets.fetch_add(1) == 1999) throw std::bad_alloc();
  return realFs->FSGET(h, size, type, zone);
}

void releaseForgettingSome(QdHandle h, void* block) {
  const auto* header = static_cast<const QdHandleHeader*>(h[0]);
  if (block != nullptr && header->kind == QD_HANDLE_KIND_GLOBAL && releases.fetch_add(1) % 50 == 49) return;
  realFs->FSRLS(h, block);
}

void reportThenCut(QdHandle h, const QdReportRequest* request) {
  realFs->FSREPORT(h, request);
  const char* dir = std::getenv("QDMM_FAULT_DIR");
  if (dir == nullptr) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("fsreport_", 0) != 0) continue;
    std::error_code ignored;
    std::filesystem::resize_file(e.path(), std::filesystem::file_size(e.path(), ignored) / 2, ignored);
  }
}

QdStatus registerInterface(uint32_t handle, QdGuid guid, uint16_t version, uint16_t size, const void* table) {
  const bool fsTable = std::memcmp(&guid, &QD_GUID_FS_INTERFACE, sizeof guid) == 0;
  if (fsTable && (fault("resize") || fault("nomemory") || fault("truncate") || fault("forget"))) {
    realFs = static_cast<const QdFsInterface*>(table);
    faultyFs = *realFs;
    if (fault("resize")) faultyFs.FSRESIZE = resizeLosingAByte;
    if (fault("nomemory")) faultyFs.FSGET = getRunningOutOfMemory;
    if (fault("truncate")) faultyFs.FSREPORT = reportThenCut;
    if (fault("forget")) faultyFs.FSRLS = releaseForgettingSome;
    table = &faultyFs;
  }
  return realRegistration->registerInterface(handle, guid, version, size, table);
}
const QdRegistration faultyRegistration{registerInterface};

QdStatus getInterface(uint32_t handle, const QdVersionRecord* version, uint32_t* out, void** registration) {
  const QdStatus status = realBootstrap->getInterface(handle, version, out, registration);
  if (status == 0) {
    realRegistration = static_cast<const QdRegistration*>(*registration);
    *registration = const_cast<QdRegistration*>(&faultyRegistration);
  }
  return status;
}
const QdBootstrap faultyBootstrap{getInterface};

}  // namespace

extern "C" __attribute__((visibility("default"))) QdStatus modMain(uint32_t handle, const QdBootstrap* bootstrap,
                                                                   const QdHostServices* host) {
  if (!loadReal()) return 1;
  realBootstrap = bootstrap;
  if (fault("leak")) leaked = qdosChunkAlloc(4096);  // never given back
  if (fault("nomemory-setup")) throw std::bad_alloc();
  if (fault("nothread-setup")) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (fault("noisy")) host->logEvent(0, kNoisyLine, 3, "Memory Mgr");
  return realMain(handle, &faultyBootstrap, host);
}

extern "C" __attribute__((visibility("default"))) QdStatus modverQuery(const char* key, char* buffer, uint32_t size) {
  if (!loadReal()) return 1;
  const QdStatus status = realQuery(key, buffer, size);
  if (status == 0 && fault("noisy") && std::strlen(buffer) + std::strlen(kNoisyAnswerEnd) < size)
    std::strcat(buffer, kNoisyAnswerEnd);
  return status;
}
