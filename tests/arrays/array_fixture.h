// The fixture of the array tests: the module linked into the test program,
// started in-process by a qdhost::Host, with one workspace whose handle the
// tests pass to the module's ArInterface table. After each test the
// workspace is destroyed, the module torn down, and every piece of memory it
// took from qdos must be back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "fs/workspace_memory.h"
#include "qdhost/host.h"
#include "qdmm/ar.h"
#include "qdmm/fs.h"

namespace arrays_test {

inline constexpr uint16_t kZone = 3;  // a regular workspace zone (Temp chunks)

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The six words in front of the data pointer.
  static QdArrayHeader& header(void* data) {
    return *reinterpret_cast<QdArrayHeader*>(static_cast<std::byte*>(data) - 24);
  }
  // The module's record of the test's workspace (its flags).
  qdmm::WorkspaceMemory& record() const;
  // The bytes the array's block was requested with (FSOSIZE of data - 24).
  uint32_t requestedBytes(void* data) const;

  // The signal that ends op, or none when op returns.
  static std::optional<qdhost::Signal> signalOf(const std::function<void()>& op);

  // The int32 elements of an int32 array, read through ARELEMENT.
  std::vector<int32_t> int32s(void** ref) const;

  qdhost::Host host_;
  const QdArInterface* ar_ = nullptr;
  const QdFsInterface* fs_ = nullptr;
  uint32_t workspace_ = qdhost::Host::kNoWorkspace;
  QdHandle h_ = nullptr;
};

}  // namespace arrays_test
