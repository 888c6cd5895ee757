/*
 * Runs the check groups in turn over one shared context and returns what they found, sorted by
 * line.
 */
#include "config_check.h"

#include "check_context.h"
#include "checks.h"

namespace qdmm::tool {

std::vector<Finding> checkConfig(const std::vector<IniEntry>& entries, const EffectiveSettings& settings) {
  CheckContext c(entries, settings);
  checkNames(c);
  checkValues(c);
  checkCombinations(c);
  checkSubPools(c);
  checkReportPath(c);
  return c.findingsByLine();
}

}  // namespace qdmm::tool
