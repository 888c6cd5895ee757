// The heap map of a report as SVG: one band per chunk of the global pool
// (the only chunks a report lists block by block), its blocks to scale and
// in address order, coloured by owner module, free blocks in one colour,
// with a legend and each chunk's class and owner. Plain SVG 1.1, no script
// and no external reference, so a browser shows it from a file.
#pragma once

#include <string>

#include "report_reader.h"

namespace qdmm::tool {

std::string heapMapSvg(const Report& r);

// The size of a global-pool block that holds a request of n bytes: the
// request plus the 32 bytes of tags and header, rounded up to 32.
uint64_t globalBlockBytes(uint64_t n);

}  // namespace qdmm::tool
