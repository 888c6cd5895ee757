/*
 * Finds the known name a misspelled one was probably meant to be, by counting single-character
 * edits regardless of case.
 */
#include "near_names.h"

#include <algorithm>

#include "ini_file.h"

namespace qdmm::tool {

std::size_t editDistance(const std::string& a, const std::string& b) {
  const std::string x = lowered(a), y = lowered(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // One row serves the whole table: diagonal saves the previous row's value at j - 1, which
    // row[j - 1] no longer holds.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

std::string nearest(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (const std::string& k : known) {
    const std::size_t d = editDistance(name, k);
    // On a tie the earlier name in known stays.
    if (d < bestDistance) bestDistance = d, best = k;
  }
  // The longer name sets the limit: one edit against a 12-character name passes, as 3 <= 12, while
  // five do not, as 15 > 12. With no known names, best is empty and so is the result.
  return bestDistance * 3 <= std::max(name.size(), best.size()) ? best : "";
}

}  // namespace qdmm::tool
