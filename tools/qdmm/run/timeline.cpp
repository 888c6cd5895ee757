/*
 * Collects memory figures while a workload runs and renders them as a CSV table and an SVG
 * picture. Each call of sample() builds one record from the live chunk bytes and the low-memory
 * flags; with a report directory it also requests a report, and readNewReports() fills in the pool
 * levels from new files or adds a mark for a full report. Records and marks pile up in samples_
 * and marks_, which csv() and svg() only read. The drawing helpers all take their scale from one
 * Frame computed over the whole run. Nothing here locks, so render once sampling has stopped.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/markup.h"
#include "common/report_reader.h"
#include "qdos/qdos.h"
#include "report_request.h"

namespace qdmm::tool {
namespace {

namespace fs = std::filesystem;

// The zones whose classes are Perm, Temp, LargeBtree, SmallBtree.
constexpr int16_t kZoneOfClass[4] = {4, 3, 5, 6};
// Indexed by class like kZoneOfClass and TimelineSample::low; the CSV's low columns follow the
// same order.
constexpr const char* kClassLabels[4] = {"Perm", "Temp", "LargeBtree", "SmallBtree"};
constexpr int kPoolsReportCode = 7;

// Two decimals serve both coordinates and seconds: 0.256 becomes "0.26".
std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// A missing value becomes an empty CSV field, which keeps the columns in place and does not pass
// for 0.
std::string optional(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : ""; }

// A polyline of the points (seconds, value) that have a value.
template <typename Get>
std::string polyline(const std::vector<TimelineSample>& samples, Get get, double x0, double width, double t1,
                     double y0, double height, double top, const char* colour, const char* name) {
  std::string points;
  for (const TimelineSample& s : samples) {
    const std::optional<double> v = get(s);
    // A sample without a value is skipped and not drawn as 0; the line then runs straight between
    // its neighbours.
    if (!v) continue;
    const double x = x0 + (t1 > 0 ? width * s.seconds / t1 : 0);
    // SVG's y grows downwards, so the value is taken off the bottom edge: with y0 40, height 150
    // and a value of half the top, y is 40 + 150 - 75 = 115.
    const double y = y0 + height - (top > 0 ? height * *v / top : 0);
    points += num(x) + "," + num(y) + " ";
  }
  // A series without any value, such as the pools with reports off, draws no element at all.
  if (points.empty()) return "";
  return std::string("<polyline class=\"series\" data-series=\"") + name + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

// The picture's two panels, bytes above and counts below, and their scales.
struct Frame {
  // These give y2 = 40 + 150 + 40 = 230 and a height of 230 + 150 + 110 = 490, where the last 110
  // hold the time axis and the legend. svg() writes the full width 920 as a literal, so a change
  // of x0 or width has to be carried over there.
  static constexpr double x0 = 70, width = 820, panel = 150, gap = 40, top = 40;
  double t1 = 1;        // seconds at the right edge
  double bytesTop = 1;  // the value at the top of each panel
  double countTop = 1;
  double y1 = top;                // the bytes panel's top edge
  double y2 = top + panel + gap;  // the count panel's top edge

  // Divides by t1, which must stay above 0; frameOf sees to that.
  double x(double seconds) const { return x0 + width * seconds / t1; }
  double height() const { return y2 + panel + 110; }
};

Frame frameOf(const std::vector<TimelineSample>& samples) {
  Frame f;
  // Samples are appended as time passes, so the last one has the largest time. The floor of 0.001
  // avoids a division by zero when the only sample was taken at 0 s.
  f.t1 = samples.empty() ? 1 : std::max(samples.back().seconds, 0.001);
  for (const TimelineSample& s : samples) {
    f.bytesTop = std::max({f.bytesTop, double(s.liveChunkBytes), double(s.globalBytes.value_or(0))});
    f.countTop = std::max({f.countTop, double(s.permPool.value_or(0)), double(s.tempPool.value_or(0)),
                           double(s.workspaces)});
  }
  // Headroom, so that the largest value does not run along the frame.
  f.bytesTop *= 1.1;
  // Rounded up because the panel shows whole counts: a largest value of 15 gives 16.5 and so 17.
  // The tops start at 1, so an empty run still has a usable scale.
  f.countTop = std::ceil(f.countTop * 1.1);
  return f;
}

// Low-memory episodes: a class is low from one sample to the next.
std::string lowEpisodes(const std::vector<TimelineSample>& samples, const Frame& f) {
  std::string svg;
  for (int c = 0; c < 4; ++c)
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (!samples[i].low[c]) continue;
      // Finds the last sample j of an unbroken low stretch that starts at i, so the stretch
      // becomes one rectangle and not one per sample.
      std::size_t j = i;
      while (j + 1 < samples.size() && samples[j + 1].low[c]) ++j;
      const double a = f.x(samples[i].seconds);
      // The band reaches to the first sample that is no longer low: low at 0.25 s and 0.50 s, not
      // at 0.75 s, is drawn from 0.25 to 0.75. A stretch still low at the last sample ends there,
      // and the minimum width of 2 keeps it visible even if it is a single sample.
      const double b = f.x(j + 1 < samples.size() ? samples[j + 1].seconds : samples[j].seconds);
      svg += "<rect class=\"low\" data-class=\"" + std::string(kClassLabels[c]) + "\" x=\"" + num(a) + "\" y=\"" +
             num(f.y1) + "\" width=\"" + num(std::max(b - a, 2.0)) + "\" height=\"" + num(f.y2 + f.panel - f.y1) +
             "\" fill=\"#d62728\" fill-opacity=\"0.15\"><title>" + kClassLabels[c] + " memory low</title></rect>\n";
      // Continues after the stretch; without this, each of its samples would start another
      // overlapping band.
      i = j;
    }
  return svg;
}

std::string fullReportMarks(const std::vector<TimelineMark>& marks, const Frame& f) {
  std::string svg;
  for (const TimelineMark& m : marks) {
    // The time is that of the sample that found the file, so a mark can stand slightly later than
    // the report itself.
    const double x = f.x(m.seconds);
    svg += "<line class=\"full-report\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(f.y1) + "\" y2=\"" +
           num(f.y2 + f.panel) + "\" stroke=\"#000\" stroke-dasharray=\"4,3\"><title>full report " + markupEscaped(m.file) +
           "</title></line>\n";
  }
  return svg;
}

// The panels' outlines and the scale each is drawn at.
std::string panels(const Frame& f) {
  std::string svg;
  for (double y : {f.y1, f.y2})
    svg += "<rect class=\"panel\" x=\"" + num(f.x0) + "\" y=\"" + num(y) + "\" width=\"" + num(f.width) +
           "\" height=\"" + num(f.panel) + "\" fill=\"none\" stroke=\"#000\"/>\n";
  // The figure is the scale's top with its 10 % headroom, cut to a whole number, and not the
  // largest value measured: a peak of 1000000 bytes is labelled 1100000.
  svg += "<text x=\"" + num(f.x0) + "\" y=\"" + num(f.y1 - 6) + "\">bytes (top: " +
         std::to_string(uint64_t(f.bytesTop)) + ")</text>\n";
  svg += "<text x=\"" + num(f.x0) + "\" y=\"" + num(f.y2 - 6) + "\">count (top: " +
         std::to_string(uint64_t(f.countTop)) + ")</text>\n";
  return svg;
}

std::optional<double> valueOf(const std::optional<uint64_t>& v) {
  return v ? std::optional<double>(*v) : std::nullopt;
}

// The five series, and the time axis under them.
std::string series(const std::vector<TimelineSample>& samples, const Frame& f) {
  std::string svg;
  // The two lambdas fix the panel and its scale, so a series cannot be drawn in one panel at the
  // other's scale.
  const auto bytes = [&](auto get, const char* colour, const char* name) {
    svg += polyline(samples, get, f.x0, f.width, f.t1, f.y1, f.panel, f.bytesTop, colour, name);
  };
  const auto counts = [&](auto get, const char* colour, const char* name) {
    svg += polyline(samples, get, f.x0, f.width, f.t1, f.y2, f.panel, f.countTop, colour, name);
  };
  bytes([](const TimelineSample& s) { return std::optional<double>(s.liveChunkBytes); }, "#1f77b4",
        "live_chunk_bytes");
  bytes([](const TimelineSample& s) { return valueOf(s.globalBytes); }, "#ff7f0e", "global_pool_bytes");
  counts([](const TimelineSample& s) { return valueOf(s.permPool); }, "#2ca02c", "perm_common_pool");
  counts([](const TimelineSample& s) { return valueOf(s.tempPool); }, "#9467bd", "temp_common_pool");
  counts([](const TimelineSample& s) { return std::optional<double>(s.workspaces); }, "#8c564b", "workspaces");
  svg += "<text x=\"" + num(f.x0) + "\" y=\"" + num(f.y2 + f.panel + 16) + "\">0 s</text><text x=\"" +
         num(f.x0 + f.width) + "\" y=\"" + num(f.y2 + f.panel + 16) + "\" text-anchor=\"end\">" + num(f.t1) +
         " s</text>\n";
  return svg;
}

// Three entries a row, then the mark of a full report.
std::string legend(const Frame& f) {
  const std::pair<const char*, const char*> entries[] = {
      {"#1f77b4", "live chunk bytes (OS)"}, {"#ff7f0e", "global pool bytes"}, {"#2ca02c", "Perm common pool (chunks)"},
      {"#9467bd", "Temp common pool (chunks)"}, {"#8c564b", "workspaces"}, {"#f4c7c7", "a class's memory is low"}};
  const double ly = f.y2 + f.panel + 36;
  std::string svg = "<g class=\"legend\">\n";
  for (std::size_t k = 0; k < std::size(entries); ++k) {
    // Column k % 3, row k / 3: entry 4 lands in the second column of the second row, at x 350 and
    // y 436.
    const double lx = f.x0 + 280.0 * static_cast<double>(k % 3), y = ly + 20.0 * static_cast<double>(k / 3);
    svg += "  <rect x=\"" + num(lx) + "\" y=\"" + num(y) + "\" width=\"12\" height=\"12\" fill=\"" +
           entries[k].first + "\"/><text x=\"" + num(lx + 16) + "\" y=\"" + num(y + 11) + "\">" + entries[k].second +
           "</text>\n";
  }
  // The division rounds up to whole rows, so the dashed sample line stays below the entries when
  // more are added; six entries take two rows. A third row would also need more room in
  // Frame::height.
  const double lineY = ly + 20.0 * static_cast<double>((std::size(entries) + 2) / 3) + 6;
  svg += "  <line x1=\"" + num(f.x0) + "\" x2=\"" + num(f.x0 + 12) + "\" y1=\"" + num(lineY) + "\" y2=\"" +
         num(lineY) + "\" stroke=\"#000\" stroke-dasharray=\"4,3\"/><text x=\"" + num(f.x0 + 16) + "\" y=\"" +
         num(lineY + 4) + "\">a full report</text>\n</g>\n";
  return svg;
}

}  // namespace


// fs and events are kept as a pointer and a reference, so both must outlive the Timeline.
Timeline::Timeline(const QdFsInterface* fs, QdHandle sampler, EventTap& events, std::string reportDir, uint32_t pid,
                   std::array<uint64_t, 2> btreeChunkBytes)
    : fs_(fs),
      sampler_(sampler),
      events_(events),
      reportDir_(std::move(reportDir)),
      pid_(pid),
      btreeChunkBytes_(btreeChunkBytes) {}

void Timeline::sample(double seconds, uint64_t ops, uint64_t workspaces) {
  TimelineSample s;
  s.seconds = seconds;
  s.ops = ops;
  s.liveChunkBytes = qdosLiveChunkBytes();
  // Both asked every time: takeLow also clears what the tap saw.
  for (int c = 0; c < 4; ++c) s.low[c] = events_.takeLow(c) | (fs_->FSMEMORYLOW(kZoneOfClass[c]) != 0);
  s.workspaces = workspaces;
  // With reports off the three pool fields stay empty, which later gives blank CSV fields and no
  // pool lines. The request comes before the reading, so that this sample can pick up its own
  // report.
  if (!reportDir_.empty()) {
    requestReport(fs_, sampler_, kPoolsReportCode);
    readNewReports(seconds, s);
  }
  samples_.push_back(s);
}

// The report files that appeared since the last sample: the sampler's own
// (pools and global pool, no workspace) give the levels and are removed;
// full reports are marked.
void Timeline::readNewReports(double seconds, TimelineSample& s) {
  // The process id in the pattern keeps out reports of other processes in the same directory. For
  // pid 4211, fsreport_4211_17.log matches and its number is 17.
  const std::regex name("fsreport_" + std::to_string(pid_) + R"(_(\d+)\.log)");
  std::vector<std::pair<uint64_t, fs::path>> fresh;
  std::error_code ec;
  for (fs::directory_iterator it(reportDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::smatch m;
    if (std::regex_match(file, m, name) && !seen_.count(file)) fresh.emplace_back(std::stoull(m[1]), it->path());
  }
  // Sorted by number as a value, so 9 comes before 10, and a directory lists files in no fixed
  // order. If several pools reports are new, the highest number is read last and its levels stand.
  std::sort(fresh.begin(), fresh.end());
  for (const auto& [number, path] : fresh) {
    // Most new files are the workspaces' reports: told apart by a search,
    // only the sampler's own are parsed.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unfinished file is not put into seen_, so the next sample tries it again. A file that
    // could not be opened gives an empty text and takes the same path.
    if (!text.ends_with("* * * * * * * FSREPORT END * * * * * * *\n\n")) continue;  // still being written
    // Noted before the kind is known, so workspace reports and ones that fail to parse are not
    // read again at every sample.
    seen_.insert(path.filename().string());
    // Must match the report's text letter for letter, spelling included. Full reports stay on
    // disk; only their name and time are kept.
    if (text.find("  Number of active worksapces: ") != std::string::npos) {
      marks_.push_back({seconds, path.filename().string()});
      continue;
    }
    if (text.find("  Examining chunks assigned to workspace ") != std::string::npos) continue;
    std::string error;
    const std::optional<Report> r = parseReport(text, path.string(), &error);
    // The kind is tested before commonPools is read, as the lines below use it without a check of
    // their own.
    if (!r || r->kind() != "pools") continue;
    s.permPool = r->commonPools->permChunks;
    s.tempPool = r->commonPools->tempChunks;
    uint64_t bytes = 0;
    for (const GlobalChunk& c : r->globalChunks)
      bytes += c.size ? *c.size : btreeChunkBytes_[0];  // B-tree chunks carry no size
    s.globalBytes = bytes;
    // Reached only by pools reports whose levels were taken. A failed removal is ignored; the name
    // is in seen_, so the file is not counted twice.
    fs::remove(path, ec);
  }
}

// One row per sample under eleven columns. Without reports a row looks like
// 0.25,1000,65536,,,,0,0,0,0,8: the three pool fields are blank, then come the four low flags and
// the workspaces.
std::string Timeline::csv() const {
  std::string out =
      "seconds,ops,live_chunk_bytes,perm_common_pool,temp_common_pool,global_pool_bytes,perm_low,temp_low,"
      "large_btree_low,small_btree_low,workspaces\n";
  for (const TimelineSample& s : samples_) {
    out += num(s.seconds) + "," + std::to_string(s.ops) + "," + std::to_string(s.liveChunkBytes) + "," +
           optional(s.permPool) + "," + optional(s.tempPool) + "," + optional(s.globalBytes);
    for (bool low : s.low) out += low ? ",1" : ",0";
    out += "," + std::to_string(s.workspaces) + "\n";
  }
  return out;
}

std::string Timeline::svg() const {
  const Frame f = frameOf(samples_);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"920\" height=\"" + num(f.height()) +
         "\" viewBox=\"0 0 920 " + num(f.height()) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Memory over the run (" +
         std::to_string(samples_.size()) + " samples, " + num(f.t1) + " s)</text>\n";
  // Later elements are painted over earlier ones, so the bands and marks come first and the series
  // stay readable on top of them.
  svg += lowEpisodes(samples_, f);
  svg += fullReportMarks(marks_, f);
  svg += panels(f);
  svg += series(samples_, f);
  svg += legend(f);
  svg += "</svg>\n";
  return svg;
}

// Stops at the first failure, so a message about timeline.csv means timeline.svg was not
// attempted. A directory that already exists is no error.
std::optional<std::string> Timeline::write(const std::string& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"timeline.csv", csv()}, {"timeline.svg", svg()}}) {
    std::ofstream out(fs::path(dir) / name, std::ios::binary);
    out << text;
    if (!out) return "cannot write " + (fs::path(dir) / name).string();
  }
  return std::nullopt;
}

}  // namespace qdmm::tool
