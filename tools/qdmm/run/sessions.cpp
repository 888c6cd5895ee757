/*
 * Builds made-up session records from the workspace number alone, with no random or shared state,
 * so the same number yields the same records.
 */
#include "sessions.h"

#include <string>

namespace qdmm::tool {
namespace {

const char* const kCommands[] = {
    "SELECT region, SUM(sales) FROM cube",
    "LOAD CUBE inventory",
    "CALC ALL",
    "EXPORT DATA TO 'q3.txt'",
    "SELECT * FROM ledger WHERE year = 2024",
    "RESTRUCTURE OUTLINE",
};

qdhost::SessionProfile sessionRecord(uint64_t n, unsigned second) {
  qdhost::SessionProfile s;
  // Client types 0-8: one of each known label and one unknown code.
  s.clientType = static_cast<uint32_t>((n + second * 4) % 9);
  s.userId = "user" + std::to_string(100 + n % 900);
  s.machine = "desk-" + std::to_string(n % 64) + (second ? ".branch.example" : ".hq.example");
  // The table wraps: for n = 5 the first record takes entry 5 and the second entry 0.
  s.command = kCommands[(n + second) % (sizeof kCommands / sizeof kCommands[0])];
  return s;
}

}  // namespace

std::vector<qdhost::SessionProfile> sessionsOfWorkspace(uint64_t n) {
  std::vector<qdhost::SessionProfile> sessions{sessionRecord(n, 0)};
  // Odd n only; the user and desk number repeat, while domain, client type and command differ.
  if (n % 2 == 1) sessions.push_back(sessionRecord(n, 1));
  return sessions;
}

}  // namespace qdmm::tool
