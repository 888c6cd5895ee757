#include "heap_map.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "markup.h"
#include "text_format.h"

namespace qdmm::tool {
namespace {

constexpr double kLabelWidth = 340;  // room for "Temp big chunk of 2,147,483,632 B, an unidentified module"
constexpr double kBandWidth = 900;
constexpr double kBandHeight = 22;
constexpr double kBandGap = 8;
constexpr double kTop = 40;
constexpr uint64_t kSentinels = 16;
constexpr const char* kFreeColour = "#d9d9d9";
constexpr const char* kUnownedColour = "#222222";
// Distinct, print-safe colours for the owner modules, in order of appearance.
constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#7f7f7f"};

std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

struct Segment {
  uint64_t bytes;
  std::string kind;    // "free", "owned", "unowned", "btree"
  std::string colour;
  std::string title;
};

class Palette {
 public:
  const std::string& colourOf(const std::string& module) {
    auto it = colours_.find(module);
    if (it != colours_.end()) return it->second;
    order_.push_back(module);
    return colours_[module] = kPalette[(order_.size() - 1) % std::size(kPalette)];
  }
  const std::vector<std::string>& modules() const { return order_; }

 private:
  std::map<std::string, std::string> colours_;
  std::vector<std::string> order_;
};

}  // namespace

uint64_t globalBlockBytes(uint64_t n) { return (n + 32 + 31) / 32 * 32; }

std::string heapMapSvg(const Report& r) {
  Palette palette;
  std::string bands;
  bool anyBtree = false, anyUnowned = false, anyFree = false;
  double y = kTop;
  for (std::size_t i = 0; i < r.globalChunks.size(); ++i, y += kBandHeight + kBandGap) {
    const GlobalChunk& c = r.globalChunks[i];
    std::vector<Segment> segments;
    std::string owner = "global pool";
    if (c.big) {
      owner = c.bigOwner.empty() ? "an unidentified module" : c.bigOwner;
      const std::string colour = c.bigOwner.empty() ? kUnownedColour : palette.colourOf(c.bigOwner);
      anyUnowned |= c.bigOwner.empty();
      segments.push_back({c.size.value_or(0), c.bigOwner.empty() ? "unowned" : "owned", colour,
                          "big chunk of " + grouped(c.size.value_or(0)) + " bytes owned by " + owner});
    } else {
      uint64_t drawn = 0;
      for (const GlobalBlockLine& b : c.blocks) {
        Segment s;
        if (b.free) {
          s = {b.bytes, "free", kFreeColour, "free block of " + grouped(b.bytes) + " bytes"};
          anyFree = true;
        } else if (b.deferred) {
          s = {b.bytes, "free", kFreeColour, "released block of " + grouped(b.bytes) + " bytes, its release deferred"};
          anyFree = true;
        } else if (b.ownerKnown) {
          s = {globalBlockBytes(b.bytes), "owned", palette.colourOf(b.owner),
               b.owner + ", type " + std::to_string(b.type) + ", " + grouped(b.bytes) + " bytes asked for"};
        } else {
          s = {globalBlockBytes(b.bytes), "unowned", kUnownedColour,
               "owner word 0, type " + std::to_string(b.type) + ", " + grouped(b.bytes) + " bytes asked for"};
          anyUnowned = true;
        }
        drawn += s.bytes;
        segments.push_back(std::move(s));
      }
      // Owned B-tree blocks are only counted per chunk: where they lie is
      // not in the report, so they fill the rest of the band.
      const uint64_t btreeBlocks = c.btleafCount + c.btrootCount;
      if (btreeBlocks != 0) {
        uint64_t rest = 0;
        if (c.size && *c.size >= drawn + kSentinels)
          rest = *c.size - kSentinels - drawn;
        else
          rest = btreeBlocks * globalBlockBytes((c.btleafBytes + c.btrootBytes) / btreeBlocks);
        segments.push_back({rest, "btree", "url(#btree)",
                            grouped(btreeBlocks) + " owned B-tree blocks (" + grouped(c.btleafBytes + c.btrootBytes) +
                                " bytes asked for), not listed one by one"});
        anyBtree = true;
      }
    }
    uint64_t total = 0;
    for (const Segment& s : segments) total += s.bytes;
    const std::string label = c.chunkClass + (c.big ? " big chunk" : " chunk") +
                              (c.size ? " of " + grouped(*c.size) + " B" : "") + ", " + owner;
    bands += "<g class=\"band\" data-class=\"" + c.chunkClass + "\" data-owner=\"" + markupEscaped(owner) + "\">\n";
    bands += "  <text class=\"label\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(y + kBandHeight * 0.7) +
             "\" text-anchor=\"end\">" + markupEscaped(label) + "</text>\n";
    double x = kLabelWidth;
    for (const Segment& s : segments) {
      const double w = total ? kBandWidth * static_cast<double>(s.bytes) / static_cast<double>(total) : 0;
      bands += "  <rect class=\"block " + s.kind + "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
               "\" height=\"" + num(kBandHeight) + "\" fill=\"" + s.colour + "\" data-bytes=\"" +
               std::to_string(s.bytes) + "\"><title>" + markupEscaped(s.title) + "</title></rect>\n";
      x += w;
    }
    bands += "  <rect class=\"outline\" x=\"" + num(kLabelWidth) + "\" y=\"" + num(y) + "\" width=\"" +
             num(kBandWidth) + "\" height=\"" + num(kBandHeight) + "\" fill=\"none\" stroke=\"#000\"/>\n";
    bands += "</g>\n";
  }
  if (r.globalChunks.empty()) {
    bands += "<text x=\"10\" y=\"" + num(y + 14) + "\">" +
             std::string(r.hasGlobalPool ? "The global pool is empty." : "This report has no global pool section.") +
             "</text>\n";
    y += kBandHeight + kBandGap;
  }

  // The legend: every module, then the kinds that are not modules.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& m : palette.modules()) entries.push_back({palette.colourOf(m), m});
  if (anyFree) entries.push_back({kFreeColour, "free"});
  if (anyUnowned) entries.push_back({kUnownedColour, "owner word 0 / unidentified module"});
  if (anyBtree) entries.push_back({"url(#btree)", "owned B-tree blocks (place not reported)"});
  std::string legend = "<g class=\"legend\">\n";
  double ly = y + 10;
  for (const auto& [colour, name] : entries) {
    legend += "  <g class=\"entry\"><rect x=\"" + num(kLabelWidth) + "\" y=\"" + num(ly) +
              "\" width=\"14\" height=\"14\" fill=\"" + colour + "\" stroke=\"#000\"/><text x=\"" +
              num(kLabelWidth + 20) + "\" y=\"" + num(ly + 12) + "\">" + markupEscaped(name) + "</text></g>\n";
    ly += 20;
  }
  legend += "</g>\n";
  const double height = ly + 30;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(kLabelWidth + kBandWidth + 20) +
         "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(kLabelWidth + kBandWidth + 20) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<defs><pattern id=\"btree\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
         "<rect width=\"6\" height=\"6\" fill=\"#c6dbef\"/><path d=\"M0,6 L6,0\" stroke=\"#3182bd\"/></pattern></defs>\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Heap map of " +
         markupEscaped(r.path) + ": global pool, one band per chunk, blocks to scale in address order</text>\n";
  svg += bands + legend;
  svg += "<text x=\"10\" y=\"" + num(height - 10) +
         "\" fill=\"#555\">Blocks in use are drawn at their block size (request + 32 bytes, rounded to 32); "
         "a report lists workspaces' chunks only as totals, so they are not drawn.</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace qdmm::tool
