/*
 * Draws a report's global pool as an SVG picture, one horizontal band per chunk. Each chunk is
 * first turned into segments with a byte count, a colour and a tooltip, and the band then scales
 * these to a fixed width. A palette and a set of flags, shared by all chunks, are filled while
 * segments are made; the legend reads them afterwards, so it has to be built last. The running
 * height y passes through bands and legend and finally fixes the height of the document.
 */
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
// Bytes of a chunk's size that are kept out of the share given to B-tree blocks.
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

// The title is escaped when drawn, but kind and colour go into attributes as they are, so they
// must stay fixed strings and never carry report text.
struct Segment {
  uint64_t bytes;
  std::string kind;    // "free", "owned", "unowned", "btree"
  std::string colour;
  std::string title;
};

// Gives each module a colour on first sight and remembers it. The map finds the colour again; the
// vector keeps the order of appearance for the legend.
class Palette {
 public:
  const std::string& colourOf(const std::string& module) {
    auto it = colours_.find(module);
    if (it != colours_.end()) return it->second;
    order_.push_back(module);
    // The name is already in order_, hence the -1: the first module gets entry 0, and with ten
    // colours the eleventh gets entry 0 again.
    return colours_[module] = kPalette[(order_.size() - 1) % std::size(kPalette)];
  }
  const std::vector<std::string>& modules() const { return order_; }

 private:
  std::map<std::string, std::string> colours_;
  std::vector<std::string> order_;
};

// The kinds of segment the legend explains besides the modules, as far as
// the map shows them.
struct KindsSeen {
  bool btree = false;
  bool unowned = false;
  bool free = false;
};

std::string ownerOf(const GlobalChunk& c) {
  if (!c.big) return "global pool";
  return c.bigOwner.empty() ? "an unidentified module" : c.bigOwner;
}

// A big chunk is one block, its owner's.
Segment bigChunkSegment(const GlobalChunk& c, Palette& palette, KindsSeen& seen) {
  // An unidentified owner bypasses the palette, so it uses up no colour and gets no module entry
  // in the legend.
  const std::string colour = c.bigOwner.empty() ? kUnownedColour : palette.colourOf(c.bigOwner);
  seen.unowned |= c.bigOwner.empty();
  // A chunk without a size yields a segment of 0 bytes, which band draws with zero width.
  return {c.size.value_or(0), c.bigOwner.empty() ? "unowned" : "owned", colour,
          "big chunk of " + grouped(c.size.value_or(0)) + " bytes owned by " + ownerOf(c)};
}

// Free and deferred blocks are drawn at the reported bytes; blocks in use report the bytes asked
// for, so those go through globalBlockBytes. The free and deferred tests come first, so such a
// block never reaches the owner tests.
Segment blockSegment(const GlobalBlockLine& b, Palette& palette, KindsSeen& seen) {
  if (b.free) {
    seen.free = true;
    return {b.bytes, "free", kFreeColour, "free block of " + grouped(b.bytes) + " bytes"};
  }
  if (b.deferred) {
    seen.free = true;
    return {b.bytes, "free", kFreeColour, "released block of " + grouped(b.bytes) + " bytes, its release deferred"};
  }
  if (b.ownerKnown)
    return {globalBlockBytes(b.bytes), "owned", palette.colourOf(b.owner),
            b.owner + ", type " + std::to_string(b.type) + ", " + grouped(b.bytes) + " bytes asked for"};
  seen.unowned = true;
  return {globalBlockBytes(b.bytes), "unowned", kUnownedColour,
          "owner word 0, type " + std::to_string(b.type) + ", " + grouped(b.bytes) + " bytes asked for"};
}

// Owned B-tree blocks are only counted per chunk: where they lie is not in
// the report, so they fill the rest of the band after the drawn bytes.
Segment btreeSegment(const GlobalChunk& c, uint64_t drawn) {
  // The caller makes sure this is not 0; the average below divides by it.
  const uint64_t btreeBlocks = c.btleafCount + c.btrootCount;
  uint64_t rest = 0;
  // The test keeps the unsigned subtraction from wrapping. With size 1000 and 600 drawn, the rest
  // is 1000 - 16 - 600 = 384. Without a usable size the blocks are estimated from their average
  // request: 3 blocks asking for 300 bytes average 100, which takes 160 each, so 480.
  if (c.size && *c.size >= drawn + kSentinels)
    rest = *c.size - kSentinels - drawn;
  else
    rest = btreeBlocks * globalBlockBytes((c.btleafBytes + c.btrootBytes) / btreeBlocks);
  // The fill refers to the pattern that document() defines under the id btree.
  return {rest, "btree", "url(#btree)",
          grouped(btreeBlocks) + " owned B-tree blocks (" + grouped(c.btleafBytes + c.btrootBytes) +
              " bytes asked for), not listed one by one"};
}

// The chunk's blocks in address order, the modules coloured in the order
// they first appear.
std::vector<Segment> segmentsOf(const GlobalChunk& c, Palette& palette, KindsSeen& seen) {
  if (c.big) return {bigChunkSegment(c, palette, seen)};
  std::vector<Segment> segments;
  uint64_t drawn = 0;
  for (const GlobalBlockLine& b : c.blocks) {
    segments.push_back(blockSegment(b, palette, seen));
    // Adds the segment's bytes, not the block's, so that blocks in use count at their rounded
    // size.
    drawn += segments.back().bytes;
  }
  if (c.btleafCount + c.btrootCount != 0) {
    segments.push_back(btreeSegment(c, drawn));
    seen.btree = true;
  }
  return segments;
}

// One chunk's band at height y: its label, its segments to scale, its outline.
std::string band(const GlobalChunk& c, const std::vector<Segment>& segments, double y) {
  // Widths are shares of this sum, not of the chunk's stated size, so the segments fill the band
  // even where the two differ.
  uint64_t total = 0;
  for (const Segment& s : segments) total += s.bytes;
  const std::string owner = ownerOf(c);
  const std::string label = c.chunkClass + (c.big ? " big chunk" : " chunk") +
                            (c.size ? " of " + grouped(*c.size) + " B" : "") + ", " + owner;
  std::string svg =
      "<g class=\"band\" data-class=\"" + c.chunkClass + "\" data-owner=\"" + markupEscaped(owner) + "\">\n";
  svg += "  <text class=\"label\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(y + kBandHeight * 0.7) +
         "\" text-anchor=\"end\">" + markupEscaped(label) + "</text>\n";
  double x = kLabelWidth;
  for (const Segment& s : segments) {
    // Segments of 96 and 32 bytes get 675 and 225 of the 900 units. A total of 0 gives width 0
    // instead of a division by zero.
    const double w = total ? kBandWidth * static_cast<double>(s.bytes) / static_cast<double>(total) : 0;
    svg += "  <rect class=\"block " + s.kind + "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
           "\" height=\"" + num(kBandHeight) + "\" fill=\"" + s.colour + "\" data-bytes=\"" + std::to_string(s.bytes) +
           "\"><title>" + markupEscaped(s.title) + "</title></rect>\n";
    x += w;
  }
  // Comes after the segments because SVG paints in document order; it also keeps a band without
  // segments visible.
  svg += "  <rect class=\"outline\" x=\"" + num(kLabelWidth) + "\" y=\"" + num(y) + "\" width=\"" + num(kBandWidth) +
         "\" height=\"" + num(kBandHeight) + "\" fill=\"none\" stroke=\"#000\"/>\n";
  svg += "</g>\n";
  return svg;
}

// The legend below y: every module, then the kinds that are not modules.
// Leaves y below its last entry.
std::string legend(Palette& palette, const KindsSeen& seen, double& y) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Each of these modules already has its colour, so colourOf only looks it up and does not grow
  // the vector being walked.
  for (const std::string& m : palette.modules()) entries.push_back({palette.colourOf(m), m});
  if (seen.free) entries.push_back({kFreeColour, "free"});
  if (seen.unowned) entries.push_back({kUnownedColour, "owner word 0 / unidentified module"});
  if (seen.btree) entries.push_back({"url(#btree)", "owned B-tree blocks (place not reported)"});
  std::string svg = "<g class=\"legend\">\n";
  y += 10;
  for (const auto& [colour, name] : entries) {
    svg += "  <g class=\"entry\"><rect x=\"" + num(kLabelWidth) + "\" y=\"" + num(y) +
           "\" width=\"14\" height=\"14\" fill=\"" + colour + "\" stroke=\"#000\"/><text x=\"" +
           num(kLabelWidth + 20) + "\" y=\"" + num(y + 12) + "\">" + markupEscaped(name) + "</text></g>\n";
    y += 20;
  }
  svg += "</g>\n";
  return svg;
}

// The SVG document around the bands and the legend, height units tall.
std::string document(const Report& r, const std::string& body, double height) {
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(kLabelWidth + kBandWidth + 20) +
         "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(kLabelWidth + kBandWidth + 20) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<defs><pattern id=\"btree\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
         "<rect width=\"6\" height=\"6\" fill=\"#c6dbef\"/><path d=\"M0,6 L6,0\" stroke=\"#3182bd\"/></pattern></defs>\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Heap map of " +
         markupEscaped(r.path) + ": global pool, one band per chunk, blocks to scale in address order</text>\n";
  svg += body;
  svg += "<text x=\"10\" y=\"" + num(height - 10) +
         "\" fill=\"#555\">Blocks in use are drawn at their block size (request + 32 bytes, rounded to 32); "
         "a report lists workspaces' chunks only as totals, so they are not drawn.</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace

// Adds 32 bytes and rounds up to a multiple of 32: 0 gives 32, 1 and 32 give 64, 33 gives 96.
uint64_t globalBlockBytes(uint64_t n) { return (n + 32 + 31) / 32 * 32; }

std::string heapMapSvg(const Report& r) {
  // One palette for the whole map, so a module has the same colour in every band.
  Palette palette;
  KindsSeen seen;
  std::string body;
  double y = kTop;
  for (const GlobalChunk& c : r.globalChunks) {
    body += band(c, segmentsOf(c, palette, seen), y);
    y += kBandHeight + kBandGap;
  }
  if (r.globalChunks.empty()) {
    body += "<text x=\"10\" y=\"" + num(y + 14) + "\">" +
            std::string(r.hasGlobalPool ? "The global pool is empty." : "This report has no global pool section.") +
            "</text>\n";
    // Reserves a band's height for the message, so the legend starts below it.
    y += kBandHeight + kBandGap;
  }
  // A statement of its own, since legend moves y and the height must be taken after that. For an
  // empty pool y goes from 70 to 80, and the document is 110 tall with its footnote at 100.
  body += legend(palette, seen, y);
  return document(r, body, y + 30);
}

}  // namespace qdmm::tool
