/*
 * Parses the text of a free-storage report into a Report by walking its lines with one cursor,
 * at_. The Parser's helpers skip blank lines, test the line at the cursor and step past it when it
 * fits; parse calls them in the order the sections stand in the file and hands chunks, blocks and
 * workspaces to methods of their own. An unexpected line throws, and run turns the exception into
 * a message with path and line number. Text that ends between sections is accepted with complete
 * left false.
 */
#include "report_reader.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace qdmm::tool {
namespace {

// The number groups of these patterns allow a minus sign, because the report prints 32-bit values
// as signed.
const std::regex kFreeLine(R"(^ +FREE +NA +NA +(-?\d+)$)");
const std::regex kDeferredLine(R"(^ +DEFERRED +NA +NA +(-?\d+)$)");
const std::regex kUnknownLine(R"(^ +UNKNOWN +NA +(-?\d+) +(-?\d+)$)");
// "    %20s    0X%X    %4d    %10d": the name is whatever stands before the
// handle, spaces and all.
const std::regex kOwnedLine(R"(^ *(.*?) +0X([0-9A-F]+) +(-?\d+) +(-?\d+)$)");
const std::regex kChunkHeading(R"(^  Examining global chunk of (-?\d+) bytes of (PERMZONE|TEMPZONE):$)");
const std::regex kBigOwned(R"(^    This is a BIG chunk owned by (.*)$)");
const std::regex kBigHandle(R"(^      \(modHandle = 0X([0-9A-F]+)\)\.$)");
const std::regex kBtreeTotal(R"(^    TYPE: (BTLEAF|BTROOT)    Total Bytes: +(-?\d+)    Count: +(-?\d+)$)");
const std::regex kWorkspaceHeading(R"(^  Examining chunks assigned to workspace 0X([0-9A-F]+):$)");
const std::regex kSessionHeading(R"(^    Session (\d+) information$)");
// The first group may take in the padding before a number, so callers trim it. The question marks
// are escaped to match literally.
const std::regex kTableRow(R"(^    (UNKNOWN|FREE|\?\?\?\?| *-?\d+) +(-?\d+) +(-?\d+)$)");
// The label group keeps its indentation, so labelled must be given the leading spaces too.
const std::regex kNumberLine(R"(^(.*?): +(-?\d+)$)");

constexpr const char* kStart = "* * * * * * * FSREPORT START * * * * * * *";
constexpr const char* kEnd = "* * * * * * * FSREPORT END * * * * * * *";
constexpr const char* kColumns1 = "             Module Name     Module ID    TYPE         Bytes";
constexpr const char* kColumns2 = "             -----------     ---------    ----         -----";

// The report prints 32-bit values with %d: a count or total of 2^31 or
// more comes out negative and is read back as the unsigned value it was.
uint64_t number(const std::string& s) {
  // A printed -1 becomes -1 + 4294967296 = 4294967295. Digits too long for a long long make stoll
  // throw, which run reports like any other parse failure.
  const long long v = std::stoll(s);
  return v < 0 ? static_cast<uint64_t>(v + (1LL << 32)) : static_cast<uint64_t>(v);
}
// Block types keep their sign, unlike counts and sizes.
int32_t signedNumber(const std::string& s) { return static_cast<int32_t>(std::stoll(s)); }
uint32_t hex(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

class Parser {
 public:
  Parser(const std::string& text, const std::string& path) : path_(path) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
    report_.path = path;
  }

  // Moves the result out, so a Parser can be run once. at_ counts from zero, hence the 1 added for
  // the message.
  std::optional<Report> run(std::string* error) {
    try {
      parse();
    } catch (const std::exception& e) {
      *error = path_ + ":" + std::to_string(at_ + 1) + ": " + e.what();
      return std::nullopt;
    }
    return std::move(report_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }
  bool more() const { return at_ < lines_.size(); }
  const std::string& peek() const { return lines_[at_]; }
  void skipBlank() {
    while (more() && peek().empty()) ++at_;
  }
  // A miss leaves the line in place, so callers can try one alternative after another; blank lines
  // before it are gone either way.
  bool take(const std::string& exact) {
    skipBlank();
    if (more() && peek() == exact) return ++at_, true;
    return false;
  }
  // m holds iterators into the stored line, not copies. They outlast the step of at_ because
  // lines_ does not change after construction, but the next match into m replaces them.
  bool take(const std::regex& re, std::smatch& m) {
    skipBlank();
    if (more() && std::regex_match(lines_[at_], m, re)) return ++at_, true;
    return false;
  }
  // "label: N" on the next line, or a failure naming what was expected.
  uint64_t labelled(const std::string& label) {
    skipBlank();
    std::smatch m;
    if (!more() || !std::regex_match(lines_[at_], m, kNumberLine) || m[1].str() != label)
      fail("expected \"" + trimmed(label) + ": N\"");
    ++at_;
    return number(m[2]);
  }
  // The rest of a "label: text" line.
  std::string text(const std::string& label) {
    // The label includes the blank after its colon, so an empty value still needs that blank in
    // the file.
    skipBlank();
    if (!more() || peek().rfind(label, 0) != 0) fail("expected \"" + trimmed(label) + "\"");
    return lines_[at_++].substr(label.size());
  }
  bool atEnd() {
    skipBlank();
    return !more();
  }

  void parse() {
    if (!take(kStart)) fail("not a free-storage report: no start line");
    if (take("******** Common Pool Report ********")) {
      CommonPools p;
      p.permChunks = labelled("  Number of PERMZONE chunks");
      p.permChunkSize = labelled("  Size of PERMZONE chunks");
      p.tempChunks = labelled("  Number of TEMPZONE chunks");
      p.tempChunkSize = labelled("  Size of TEMPZONE chunks");
      report_.commonPools = p;
      if (!take("******** Global Pool Report ********")) fail("expected the Global Pool Report");
      report_.hasGlobalPool = true;
      globalPool();
    }
    // Text that stops here is still a result, with complete left false.
    if (atEnd()) return;
    if (!take("******** Session Pool Report ********")) fail("expected the Session Pool Report");
    skipBlank();
    // The label must match letter for letter, as it is spelled here. If it did not, the line would
    // be left standing and parse would fail with "unexpected line". Its absence is allowed and
    // makes kind() answer something other than "full".
    if (more() && peek().rfind("  Number of active worksapces:", 0) == 0)
      report_.activeWorkspaces = labelled("  Number of active worksapces");
    std::smatch m;
    while (take(kWorkspaceHeading, m)) workspace(hex(m[1]));
    if (atEnd()) return;
    if (!take(kEnd)) fail("unexpected line");
    report_.complete = true;
    if (!atEnd()) fail("lines after the end line");
  }

  void globalPool() {
    if (take("  The global pool is empty.")) return;
    std::smatch m;
    for (;;) {
      skipBlank();
      // The session heading is left unread for parse to take.
      if (!more() || peek() == "******** Session Pool Report ********") return;
      GlobalChunk c;
      if (take(kChunkHeading, m)) {
        c.size = number(m[1]);
        c.chunkClass = m[2] == "PERMZONE" ? "Perm" : "Temp";
        if (take(kBigOwned, m)) {
          c.big = true;
          // An unidentified owner has no handle line after it, so bigOwner and bigOwnerId stay
          // unset. Otherwise the name is copied out before the next take overwrites m.
          if (m[1] != "an unidentified module.") {
            c.bigOwner = m[1];
            if (!take(kBigHandle, m)) fail("expected \"(modHandle = 0X...).\"");
            c.bigOwnerId = hex(m[1]);
          }
          report_.globalChunks.push_back(std::move(c));
          continue;
        }
      } else {
        // A chunk without a heading starts directly at its column titles and so has no size. A
        // line that is neither fails just below.
        c.chunkClass = "B-tree";
      }
      if (!take(kColumns1) || !take(kColumns2)) fail("expected a chunk's column heading");
      blocks(c);
      report_.globalChunks.push_back(std::move(c));
    }
  }

  // Reads block lines until one fits no pattern and leaves that one for globalPool. The column
  // titles also end the list, since they may open a B-tree chunk, which has no heading.
  void blocks(GlobalChunk& c) {
    std::smatch m;
    for (;;) {
      skipBlank();
      if (!more()) return;
      const std::string& line = peek();
      GlobalBlockLine b;
      if (std::regex_match(line, m, kFreeLine)) {
        b.free = true;
        b.bytes = number(m[1]);
      } else if (std::regex_match(line, m, kDeferredLine)) {
        b.deferred = true;
        b.bytes = number(m[1]);
      } else if (std::regex_match(line, m, kUnknownLine)) {
        b.type = signedNumber(m[1]);
        b.bytes = number(m[2]);
      } else if (std::regex_match(line, m, kBtreeTotal)) {
        (m[1] == "BTLEAF" ? c.btleafBytes : c.btrootBytes) = number(m[2]);
        (m[1] == "BTLEAF" ? c.btleafCount : c.btrootCount) = number(m[3]);
        // These totals belong to the chunk and add no entry to blocks, so the push below is
        // skipped.
        ++at_;
        continue;
      } else if (line != kColumns1 && std::regex_match(line, m, kOwnedLine)) {
        // With name "my module", handle 0X1F, type 12 and 4096 bytes, the owner keeps its inner
        // space and ownerId becomes 31.
        b.ownerKnown = true;
        b.owner = m[1];
        b.ownerId = hex(m[2]);
        b.type = signedNumber(m[3]);
        b.bytes = number(m[4]);
      } else {
        return;  // the next chunk or section
      }
      c.blocks.push_back(std::move(b));
      ++at_;
    }
  }

  void workspace(uint32_t id) {
    WorkspaceLines w;
    w.id = id;
    std::smatch m;
    while (take(kSessionHeading, m)) {
      SessionLines s;
      s.number = static_cast<unsigned>(number(m[1]));
      s.machine = text("      Machine: ");
      s.user = text("      User ID: ");
      s.clientType = text("      Client Type: ");
      s.command = text("      Command: ");
      w.sessions.push_back(std::move(s));
    }
    // The line is only peeked at, because a workspace may consist of its heading and sessions;
    // labelled reads it again below.
    skipBlank();
    if (!more() || peek().rfind("  Total chunks for this workspace:", 0) != 0) {
      report_.workspaces.push_back(std::move(w));  // only its heading
      return;
    }
    w.listed = true;
    w.chunks = labelled("  Total chunks for this workspace");
    if (!take("    TYPE   Total Bytes    Count") || !take("    ----   -----------    -----")) fail("expected the TYPE table");
    while (take(kTableRow, m)) {
      w.types.push_back({trimmed(m[1]), number(m[2]), number(m[3])});
      // The FREE row stays in types as well, so sums over the table must leave it out, as
      // inUseBlocks does.
      if (w.types.back().label == "FREE") w.freeBytes = w.types.back().bytes, w.freeBlocks = w.types.back().count;
    }
    if (!take("    ZONE          Size    Count") || !take("    ----          ----    -----")) fail("expected the ZONE table");
    while (take(kTableRow, m)) w.zones.push_back({trimmed(m[1]), number(m[2]), number(m[3])});
    w.allocatedBytes = labelled("    Total Bytes Allocated for this workspace");
    w.averageBlock = labelled("    Average Allocated Block Size for this workspace");
    // The value is dropped, but the call is needed to check the line and step past it.
    labelled("    Average Allocated Block Size for this session");
    report_.workspaces.push_back(std::move(w));
  }

  std::string path_;
  std::vector<std::string> lines_;
  std::size_t at_ = 0;
  Report report_;
};

}  // namespace

uint64_t WorkspaceLines::inUseBlocks() const {
  uint64_t n = 0;
  for (const TableRow& r : types)
    if (r.label != "FREE") n += r.count;
  return n;
}

std::string Report::kind() const {
  // Tests that the count is present, not its value: a full report with 0 workspaces is still
  // "full". It comes first because such a report can hold common pools too.
  if (activeWorkspaces) return "full";
  return commonPools ? "pools" : "workspace";
}

std::optional<Report> parseReport(const std::string& text, const std::string& path, std::string* error) {
  return Parser(text, path).run(error);
}

// error is written without a null check on failure and left alone on success.
std::optional<Report> readReportFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open report file " + path;
    return std::nullopt;
  }
  std::stringstream content;
  content << in.rdbuf();
  return parseReport(content.str(), path, error);
}

}  // namespace qdmm::tool
