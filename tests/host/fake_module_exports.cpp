// The fake module's two exports, for its shared-library build (loaded with
// dlopen by the host's loading tests).
#include "fake_module.h"

extern "C" __attribute__((visibility("default"))) QdStatus modMain(
    uint32_t moduleHandle, const QdBootstrap* bootstrap, const QdHostServices* host) {
  return fake::modMain(moduleHandle, bootstrap, host);
}

extern "C" __attribute__((visibility("default"))) QdStatus modverQuery(const char* key, char* buffer,
                                                                       uint32_t size) {
  return fake::modverQuery(key, buffer, size);
}
