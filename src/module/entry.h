// The module's entry point and the four tables it registers.
#pragma once

#include "qdmm/qdmm.h"

// Keeps the symbol visible outside the shared object even when the build hides symbols by default.
#define QDMM_EXPORT __attribute__((visibility("default")))

extern "C" QDMM_EXPORT QdStatus modMain(uint32_t moduleHandle, const QdBootstrap* bootstrap,
                                        const QdHostServices* host);

namespace qdmm {

// A const at namespace scope has internal linkage unless declared extern, so other sources can
// name these tables only through these declarations.
extern const QdModuleInterface kModuleInterface;
extern const QdWorkspaceInterface kWorkspaceInterface;
extern const QdFsInterface kFsInterface;
extern const QdArInterface kArInterface;

QdStatus modResolve(const QdResolver* resolver);
QdStatus modNeedsInterface(QdGuid guid);
QdStatus modListExports(const QdLister* lister);
QdStatus modCheckImports(uint32_t moduleHandle);

// Lifecycle (module/lifecycle.cpp).
QdStatus modConstruct();
// QD_DESTRUCT_REASON_FORCE continues past a failed wmDeleteMod, yet the result is still 1.
QdStatus modDestruct(uint32_t reason);
void* wsConstruct(uint32_t workspaceId, uint32_t a, uint32_t b, uint32_t c);
QdStatus wsDestruct(uint32_t workspaceId);
QdStatus wsValidate(uint32_t workspaceId);

}  // namespace qdmm
