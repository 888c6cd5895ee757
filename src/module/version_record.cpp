#include "module/version_record.h"

namespace qdmm {

// constinit: the record must be complete before any code of the module runs,
// because modverQuery may be called as soon as the library is loaded. The
// GUIDs are spelled out here (the named constants in guid.h are not constant
// expressions in C++); a test compares them with those constants.
constinit const QdVersionRecord kVersionRecord = {
    .interfaceId = QD_GUID(0xC3335FE0, 0x0869, 0x101B, 0xB3, 0x5F, 0x00, 0x60, 0x8C, 0x21, 0xE2, 0x32),
    .verifyVersion = 0xF0ADB002u,
    .majorVersion = 9,
    .minorVersion = 0,
    .minorEnhancement = 1,
    .baseDevPatch = 0,
    .prodLinePatch = 1,
    .vendorId = QD_GUID(0xC3336044, 0x0869, 0x101B, 0xB3, 0x5F, 0x00, 0x60, 0x8C, 0x21, 0xE2, 0x32),
    .moduleId = QD_GUID(0xDC072840, 0xD8BE, 0x11CE, 0xBB, 0xD3, 0x00, 0x00, 0xF6, 0x1E, 0x44, 0x01),
    .globalConstructOrder = 2000,
    .workspaceConstructOrder = 2000,
    .cleanupOrder = 2000,
    .notice = "Copyright (c) qdmemmgr developers. All rights reserved.",
    .moduleName = "Memory Mgr",
    .executionForm = 0x2,        // multi-threaded
    .osFamily = 0x1,             // the Win32 family
    .ntPlatform = 0xE00,         // Windows 95, 98 and NT
    .os2Platform = 0,
    .unixPlatform = 0,
    .processEnvironment = 0x12,  // service process
    .developmentStage = 0x40,    // retail
    .buildNumber = 72202,
    .buildFlags = 0,             // neither a custom nor an "etc" build
    .customBuild = "",
    .buildIdChar = 0,
    .testFacility = 2,           // bit 0, the only one answered, is clear
};

}  // namespace qdmm
