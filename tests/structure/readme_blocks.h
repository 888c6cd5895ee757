// The two blocks of src/README.md that state the module's structure as
// rules: ```layers (the layers of src/, top to bottom, one folder each) and
// ```seams (the one header of src/ that each folder built from the module's
// sources but outside it may include). Both readers throw
// std::invalid_argument, naming the line, on an entry they cannot take, so
// that a diagram the checks would misread fails them instead.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qdmm::structure {

// The layers' folders ("dir/"), top first: a folder's index is its layer.
// In the block, a line that starts in the first column names a layer by its
// first word, a single folder "dir/"; the rest of the line and any indented
// line after it describe it. A line whose first word ends with ':' is a note
// (what lies below the module) and names no layer.
std::vector<std::string> readLayers(const std::string& readme);

// The layer of a src/-relative path: that of the folder it lies in; -1 when
// no layer names that folder (or the path lies in src/ itself).
int layerOf(const std::vector<std::string>& layers, const std::string& file);

struct Seam {
  std::string header;             // src/-relative, "seams/name.h"
  std::string client;             // a folder of the project root, "dir/"
  std::vector<std::string> also;  // project-relative headers of other folders the client may include
};
inline std::ostream& operator<<(std::ostream& out, const Seam& s) { return out << s.header << " for " << s.client; }

// The seams, one a line: the header, then the client folder, then, after
// the word "also:", any headers of other folders (project-relative,
// "dir/.../name.h") the client may include besides; indented lines and the
// words after these describe them. A client or a header named twice is
// refused, and so is an "also:" that names no header.
std::vector<Seam> readSeams(const std::string& readme);

}  // namespace qdmm::structure
