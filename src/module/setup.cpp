#include "module/setup.h"

#include <atomic>
#include <cstring>

#include "config/settings.h"
#include "diag/leak_report.h"
#include "diag/report.h"
#include "fs/in_core_class.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "owner_chunks/chunk_assign.h"
#include "pools/chunk_map.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "services/event_log.h"
#include "services/imports.h"
#include "store/size_index.h"

namespace qdmm {

namespace {

// How far set-up got: tear-down after a failed set-up undoes exactly that.
bool g_locksReady = false;

// Filled in by registration and needed again by GlobalDestructor to unregister; the chart record
// also carries the resource handle.
uint64_t g_resourceHandle = 0;
uint64_t g_chartHandle = 0;

QdPerfResourceRecord buildResourceRecord() {
  QdPerfResourceRecord r{};
  r.id0 = 40100;
  r.id1 = 40102;
  r.id2 = 40103;
  r.text0[0] = r.text1[0] = r.text2[0] = '\0';
  r.byte3087 = 0;
  r.byte3088 = 4;
  QdFsgetCountCallback callback = fsgetCountCallback;
  // The record keeps the callback as raw bytes, so the pointer is copied in rather than assigned.
  std::memcpy(r.counterCallback, &callback, sizeof callback);
  r.moduleHandle = g_moduleHandle;
  return r;
}

QdPerfChartRecord buildChartRecord() {
  QdPerfChartRecord r{};
  r.id0 = 40100;
  r.id1 = 40106;
  r.id2 = 40107;
  r.text0[0] = r.text1[0] = r.text2[0] = '\0';
  r.byte3087 = 0;
  r.byte3088 = 4;
  r.word3092 = 1;
  // Reads g_resourceHandle, so the resource must be registered before this record is built.
  std::memcpy(r.resourceHandle, &g_resourceHandle, sizeof g_resourceHandle);
  return r;
}

// Counting is an extra: without the service, or when registration fails, set-up still succeeds.
void registerPerformanceCounter() {
  const QdPerfDataService* perf = perfDataService();
  if (perf == nullptr) return;
  if (perf->registerResource(buildResourceRecord(), &g_resourceHandle) == 1) {
    g_perfCounting = 0;
    logEvent("Performance Data Gathering - Could not register resource 'FSGET Calls'");
    return;
  }
  // Counting depends on the resource alone; a failed chart is only logged.
  g_perfCounting = 1;
  if (perf->registerChart(buildChartRecord(), &g_chartHandle) == 1)
    logEvent("Performance Data Gathering - Could not register chart 'FSGETchart'");
}

}  // namespace

uint32_t fsgetCountCallback(void* workspaceMemory, uint32_t* lowHigh) {
  auto* ws = static_cast<WorkspaceMemory*>(workspaceMemory);
  // Read without a lock. The atomic load keeps the 64-bit value whole, and relaxed order is enough
  // because no other data is read on the strength of it.
  const uint64_t count = std::atomic_ref<uint64_t>(ws->fsgetCount).load(std::memory_order_relaxed);
  // Low half first: a count of 0x100000002 gives lowHigh[0] = 2 and lowHigh[1] = 1.
  lowHigh[0] = static_cast<uint32_t>(count);
  lowHigh[1] = static_cast<uint32_t>(count >> 32);
  return 0;
}

uint16_t GlobalConstructor() {
  AloneScope alone;  // no other operation of the module runs meanwhile
  if (const QdStorageClassRegistry* registry = storageClassRegistry()) {
    if (registry->registerStorageClass(&kInCoreStorageClass) == 0) return 1;
  }
  g_locks.threadContext = sltsini();
  sltskyc(g_locks.threadContext, &g_locks.stackLimitKey, nullptr);
  g_locks.reportInProgress.store(0);
  chooseSectionFence();

  if (!readSettings()) return 1;

  for (int cls = 0; cls < kClassCount; ++cls) {
    g_pools.freeChunks[cls].store(0);
    g_pools.keptChunks[cls].store(0);
    g_pools.commonPool[cls] = nullptr;
    sltsmxi(g_locks.threadContext, &g_locks.classLocks[cls]);
  }
  SltsPrInit(g_locks.threadContext, &g_locks.reportLock);
  sltsmxi(g_locks.threadContext, &g_locks.registryLock);
  sltsmxi(g_locks.threadContext, &g_locks.chunkMapLock);
  initSubPools();
  g_locksReady = true;

  if (OSAlloc(g_settings.initialCommonPool[kPerm], chunkSizeOf(kPerm), kPerm) == 0) return 1;
  if (OSAlloc(g_settings.initialCommonPool[kTemp], chunkSizeOf(kTemp), kTemp) == 0) return 1;

  g_shortageReport = shortageReport;
  // The first sub-pool takes the pool's first chunks; the others take
  // theirs when their threads first need them.
  for (uint32_t i = 0; i < subPoolCount(); ++i)
    if (InitGlobalFreeStorage(g_subPoolOwners[i], i == 0) == 0) return 1;

  for (auto& low : g_pools.lowMemory) low.store(0);
  registerPerformanceCounter();
  return 0;
}

uint16_t GlobalDestructor() {
  AloneScope alone;  // no other operation of the module runs meanwhile
  if (!g_locksReady) {
    // Set-up stopped before the pools existed: only the context and the
    // stack-limit key are there.
    if (g_locks.threadContext != nullptr) {
      sltskyd(g_locks.threadContext, &g_locks.stackLimitKey);
      sltster(g_locks.threadContext);
    }
    g_locks.threadContext = nullptr;
    return 0;
  }
  // Releases still deferred are done before anything counts or returns the
  // sub-pools' blocks: a guard releases them when it takes the lock.
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    GlobalPoolGuard drained(i);
  }
  reportGlobalLeaks();
  for (uint32_t i = 0; i < subPoolCount(); ++i)
    if (ReleaseOwnerChunks(g_subPoolOwners[i]) == 0) return 1;
  if (FreeCommonPools() == 0) return 1;
  for (int cls = 0; cls < kClassCount; ++cls) {
    g_pools.freeChunks[cls].store(0);
    g_pools.commonPool[cls] = nullptr;
    sltsmxd(g_locks.threadContext, &g_locks.classLocks[cls]);
  }
  clearSubPools();
  SltsPrDestroy(g_locks.threadContext, &g_locks.reportLock);
  sltsmxd(g_locks.threadContext, &g_locks.registryLock);
  // Every chunk is back with the OS: so are the map's tables.
  chunkmap::clear();
  sltsmxd(g_locks.threadContext, &g_locks.chunkMapLock);
  if (g_perfCounting == 1) {
    perfDataService()->unregisterResource(g_resourceHandle);
    perfDataService()->unregisterChart(g_chartHandle);
    g_perfCounting = 0;
  }
  g_locksReady = false;
  // The keys go back with the module's life: a process has about a
  // thousand, and a host may start the module again and again.
  sltskyd(g_locks.threadContext, &g_locks.stackLimitKey);
  sltster(g_locks.threadContext);
  g_locks.threadContext = nullptr;
  return 0;
}

}  // namespace qdmm
