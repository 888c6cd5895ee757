// modverQuery: version and build information of the module, one text answer
// per key. Answers are formed per call from a version record and constant
// label tables; nothing is kept between calls, so any thread may ask at any
// time, also before modMain has run.
#pragma once

#include <cstdint>

#include "qdmm/abi.h"
#include "qdmm/records.h"

namespace qdmm {

// The keys in lookup order; a key's number is its index + 1. The qdmm tool
// lists the answers in this order.
inline constexpr const char* kVersionKeys[] = {
    "COPYRIGHT_STRING", "MODULE_NAME",       "MAJOR_VER",           "MINOR_VER",
    "MINOR_ENHANCE",    "BASE_DEV_PATCH",    "PROD_LINE_PATCH",     "BUILD",
    "EXECUTION_FORM",   "OS_FAMILY",         "PLATFORM",            "PROCESS_ENVIRONMENT",
    "DEVELOPMENT_STAGE", "CUSTOM_BUILD",     "ETC_BUILD",           "CUSTOM_BUILD_STRING",
    "ETC_BUILD_ID",     "TEST_FACILITY",     "VENDOR_ID",           "MODULE_ID",
    "TMODVFYVER",       "GLOBALCNST_ORDER",  "WSCONST_ORDER",       "CLEANUP_ORDER",
};
inline constexpr int kVersionKeyCount = static_cast<int>(sizeof kVersionKeys / sizeof kVersionKeys[0]);

// The answer for key, formed from record, written with its terminator into
// buffer (size bytes) -> 0. Unknown key (exact, case-sensitive match) or an
// answer that does not fit -> 1, with buffer untouched. modverQuery is this
// function over kVersionRecord; tests use it with other record values.
QdStatus queryVersionRecord(const QdVersionRecord& record, const char* key, char* buffer,
                            uint32_t size);

}  // namespace qdmm

extern "C" __attribute__((visibility("default"))) QdStatus modverQuery(const char* key,
                                                                       char* buffer,
                                                                       uint32_t size);
