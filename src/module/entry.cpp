// modMain, import resolution and export announcement.
#include "module/entry.h"

#include "global/global_pool.h"
#include "module/version_record.h"
#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

// The initialisers are positional, so their order must follow the member order of
// QdModuleInterface; two entries of the same signature could be swapped without the compiler
// noticing.
const QdModuleInterface kModuleInterface = {
    modMain, modResolve, modNeedsInterface, modConstruct, modListExports, modCheckImports, modDestruct,
};

const QdWorkspaceInterface kWorkspaceInterface = {wsConstruct, wsDestruct, wsValidate};

namespace {

struct ExportRecord {
  QdGuid guid;
  uint16_t version;
  // A table whose sizeof exceeds 65535 fails to compile, because the braces in kExports forbid
  // narrowing a constant that does not fit.
  uint16_t size;
  const void* table;
};

// FsInterface first, then ArInterface.
const ExportRecord kExports[2] = {
    {QD_GUID_FS_INTERFACE, 1, sizeof(QdFsInterface), &kFsInterface},
    {QD_GUID_AR_INTERFACE, 1, sizeof(QdArInterface), &kArInterface},
};

// Only kResolving writes to an import slot; kChecking asks the same question and leaves the slots
// as they are.
enum class OptionalMode { kResolving, kChecking };

// 0 when guid is one of the two optional imports (resolving also clears its
// slot), 1 for any other GUID.
QdStatus optionalImportTest(QdGuid guid, OptionalMode mode) {
  for (int i : {QD_IMPORT_STORAGE_CLASS_REGISTRY, QD_IMPORT_PERF_DATA_SERVICE}) {
    if (qdGuidEqual(kResArray[i].guid, guid)) {
      // The null marks the optional import as absent, so whoever uses the slot has to test it
      // first.
      if (mode == OptionalMode::kResolving) *kResArray[i].slot = nullptr;
      return 0;
    }
  }
  return 1;
}

}  // namespace

// Any nonzero answer counts as a failure here. An optional import that fails is skipped, while the
// first mandatory failure ends the walk, so the imports of lower index are then not attempted.
QdStatus modResolve(const QdResolver* resolver) {
  for (int i = QD_IMPORT_COUNT - 1; i >= 0; --i) {
    const ImportRecord& r = kResArray[i];
    if (resolver->resolveImport(0, r.guid, r.version, r.slot) == 0) continue;
    if (optionalImportTest(r.guid, OptionalMode::kResolving) == 0) continue;
    logEventf("ifid resolution failed: RESARRAY[%d]", i);
    return 1;
  }
  return 0;
}

// Answers 1 only for a mandatory import; an optional import and an unknown GUID both give 0.
QdStatus modNeedsInterface(QdGuid guid) {
  for (int i = QD_IMPORT_COUNT - 1; i >= 0; --i) {
    // Before the imports are resolved there is no identity service to ask.
    const QdInterfaceIdentity* identity = interfaceIdentity();
    const bool same = identity != nullptr ? identity->sameInterface(kResArray[i].guid, guid) != 0
                                          : qdGuidEqual(kResArray[i].guid, guid) != 0;
    if (same &&
        optionalImportTest(guid, OptionalMode::kChecking) == 1)
      return 1;
  }
  return 0;
}

QdStatus modListExports(const QdLister* lister) {
  const ExportRecord& ar = kExports[1];
  const ExportRecord& fs = kExports[0];
  // The last argument is the export's position in this announcement, not its index in kExports:
  // ArInterface goes out as 0 and FsInterface as 1. modMain registers them in the same order.
  if (lister->declareExport(g_moduleHandle, ar.guid, ar.version, 0) == 1) return 1;
  if (lister->declareExport(g_moduleHandle, fs.guid, fs.version, 1) == 1) return 1;
  return 0;
}

QdStatus modCheckImports(uint32_t moduleHandle) {
  // Handle 0 is accepted as this module; any other value must match the handle modMain stored.
  if (moduleHandle != 0 && moduleHandle != g_moduleHandle) return 1;
  for (int i = QD_IMPORT_COUNT - 1; i >= 0; --i) {
    if (*kResArray[i].slot == nullptr && optionalImportTest(kResArray[i].guid, OptionalMode::kChecking) == 1)
      return 1;
  }
  return 0;
}

}  // namespace qdmm

using namespace qdmm;

extern "C" QdStatus modMain(uint32_t moduleHandle, const QdBootstrap* bootstrap, const QdHostServices* host) {
  g_host = host;
  g_moduleHandle = moduleHandle;
  // Header and slot refer to each other: the header holds the array's address and slot 0 points
  // back at the header. g_subPoolOwners already carries the array's address, so the contents can
  // be filled in here.
  g_moduleGlobalHeader = QdHandleHeader{32, moduleHandle, g_moduleGlobalHandle, QD_HANDLE_KIND_GLOBAL, {8, 0, 0, 0}};
  g_moduleGlobalHandle[0] = &g_moduleGlobalHeader;

  uint32_t unused = 0;
  void* registration = nullptr;
  // The registration pointer is used only after this call has answered 0.
  if (bootstrap->getInterface(moduleHandle, &kVersionRecord, &unused, &registration) != 0) return 1;
  const auto* reg = static_cast<const QdRegistration*>(registration);
  // Table byte sizes are entry counts times the (pointer-sized) entry.
  if (reg->registerInterface(moduleHandle, QD_GUID_MODULE_INTERFACE, 1, sizeof(QdModuleInterface),
                             &kModuleInterface) == 1)
    return 1;
  if (reg->registerInterface(moduleHandle, QD_GUID_WORKSPACE_INTERFACE, 1, sizeof(QdWorkspaceInterface),
                             &kWorkspaceInterface) == 1)
    return 1;
  for (int i = 1; i >= 0; --i) {
    const ExportRecord& e = kExports[i];
    if (reg->registerInterface(moduleHandle, e.guid, e.version, e.size, e.table) == 1) return 1;
  }
  return 0;
}
