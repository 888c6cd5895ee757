// A module fixture whose report directory is a fresh temporary directory,
// with small chunk sizes so that whole report files stay short enough to be
// compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/module_fixture.h"

namespace qdmm::test {

class ReportFixture : public ModuleFixture {
 protected:
  // Configuration before start. Subclasses that override it call this one.
  void configure(qdhost::Host& host) override;
  void TearDown() override;

  // Asks for a report through the free-storage interface: with code as the
  // request's one argument, or without arguments.
  void request(QdHandle h, std::optional<uint16_t> code = std::nullopt);

  // The path of report file number n of this process.
  std::string reportFile(uint32_t n) const;
  // The whole text of report n, or nullopt when there is no such file.
  std::optional<std::string> report(uint32_t n) const;
  // Names of every file in the report directory, sorted.
  std::vector<std::string> filesInDirectory() const;

  // Body pointer of a block -> its start, for writing header words directly.
  static block::Byte* workspaceBlock(void* body) { return block::blockOfBody(body, block::kWorkspaceLayout); }
  static block::Byte* globalBlock(void* body) { return block::blockOfBody(body, block::kGlobalLayout); }

  std::string dir_;
  // Whether configure() sets the small chunk sizes below.
  bool smallChunks_ = true;
};

// Small chunks: Perm 1040 bytes, Temp 2064 bytes, B-tree chunks of four
// nodes (with node sizes 100 and 40: 656 and 400 bytes).
constexpr uint32_t kPermChunk = 1040;
constexpr uint32_t kTempChunk = 2064;
constexpr uint32_t kLargeBtreeChunk = 4 * 160 + 16;
constexpr uint32_t kSmallBtreeChunk = 4 * 96 + 16;

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace qdmm::test
