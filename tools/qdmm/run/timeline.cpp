#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/report_reader.h"
#include "qdos/qdos.h"
#include "report_request.h"

namespace qdmm::tool {
namespace {

namespace fs = std::filesystem;

// The zones whose classes are Perm, Temp, LargeBtree, SmallBtree.
constexpr int16_t kZoneOfClass[4] = {4, 3, 5, 6};
constexpr const char* kClassLabels[4] = {"Perm", "Temp", "LargeBtree", "SmallBtree"};
constexpr int kPoolsReportCode = 7;

std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

std::string optional(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : ""; }

// A polyline of the points (seconds, value) that have a value.
template <typename Get>
std::string polyline(const std::vector<TimelineSample>& samples, Get get, double x0, double width, double t1,
                     double y0, double height, double top, const char* colour, const char* name) {
  std::string points;
  for (const TimelineSample& s : samples) {
    const std::optional<double> v = get(s);
    if (!v) continue;
    const double x = x0 + (t1 > 0 ? width * s.seconds / t1 : 0);
    const double y = y0 + height - (top > 0 ? height * *v / top : 0);
    points += num(x) + "," + num(y) + " ";
  }
  if (points.empty()) return "";
  return std::string("<polyline class=\"series\" data-series=\"") + name + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

}  // namespace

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
  const std::regex name("fsreport_" + std::to_string(pid_) + R"(_(\d+)\.log)");
  std::vector<std::pair<uint64_t, fs::path>> fresh;
  std::error_code ec;
  for (fs::directory_iterator it(reportDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::smatch m;
    if (std::regex_match(file, m, name) && !seen_.count(file)) fresh.emplace_back(std::stoull(m[1]), it->path());
  }
  std::sort(fresh.begin(), fresh.end());
  for (const auto& [number, path] : fresh) {
    // Most new files are the workspaces' reports: told apart by a search,
    // only the sampler's own are parsed.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.ends_with("* * * * * * * FSREPORT END * * * * * * *\n\n")) continue;  // still being written
    seen_.insert(path.filename().string());
    if (text.find("  Number of active worksapces: ") != std::string::npos) {
      marks_.push_back({seconds, path.filename().string()});
      continue;
    }
    if (text.find("  Examining chunks assigned to workspace ") != std::string::npos) continue;
    std::string error;
    const std::optional<Report> r = parseReport(text, path.string(), &error);
    if (!r || r->kind() != "pools") continue;
    s.permPool = r->commonPools->permChunks;
    s.tempPool = r->commonPools->tempChunks;
    uint64_t bytes = 0;
    for (const GlobalChunk& c : r->globalChunks)
      bytes += c.size ? *c.size : btreeChunkBytes_[0];  // B-tree chunks carry no size
    s.globalBytes = bytes;
    fs::remove(path, ec);
  }
}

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
  constexpr double x0 = 70, width = 820, panel = 150, gap = 40, top = 40;
  const double t1 = samples_.empty() ? 1 : std::max(samples_.back().seconds, 0.001);
  double bytesTop = 1, countTop = 1;
  for (const TimelineSample& s : samples_) {
    bytesTop = std::max({bytesTop, double(s.liveChunkBytes), double(s.globalBytes.value_or(0))});
    countTop = std::max({countTop, double(s.permPool.value_or(0)), double(s.tempPool.value_or(0)),
                         double(s.workspaces)});
  }
  // Headroom, so that the largest value does not run along the frame.
  bytesTop *= 1.1;
  countTop = std::ceil(countTop * 1.1);
  const double y1 = top, y2 = top + panel + gap, height = y2 + panel + 110;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"920\" height=\"" + num(height) +
         "\" viewBox=\"0 0 920 " + num(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Memory over the run (" +
         std::to_string(samples_.size()) + " samples, " + num(t1) + " s)</text>\n";
  // Low-memory episodes: a class is low from one sample to the next.
  for (int c = 0; c < 4; ++c)
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (!samples_[i].low[c]) continue;
      std::size_t j = i;
      while (j + 1 < samples_.size() && samples_[j + 1].low[c]) ++j;
      const double a = x0 + width * samples_[i].seconds / t1;
      const double b = x0 + width * (j + 1 < samples_.size() ? samples_[j + 1].seconds : samples_[j].seconds) / t1;
      svg += "<rect class=\"low\" data-class=\"" + std::string(kClassLabels[c]) + "\" x=\"" + num(a) + "\" y=\"" +
             num(y1) + "\" width=\"" + num(std::max(b - a, 2.0)) + "\" height=\"" + num(y2 + panel - y1) +
             "\" fill=\"#d62728\" fill-opacity=\"0.15\"><title>" + kClassLabels[c] + " memory low</title></rect>\n";
      i = j;
    }
  for (const TimelineMark& m : marks_) {
    const double x = x0 + width * m.seconds / t1;
    svg += "<line class=\"full-report\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(y1) + "\" y2=\"" +
           num(y2 + panel) + "\" stroke=\"#000\" stroke-dasharray=\"4,3\"><title>full report " + m.file +
           "</title></line>\n";
  }
  for (double y : {y1, y2})
    svg += "<rect class=\"panel\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" + num(width) + "\" height=\"" +
           num(panel) + "\" fill=\"none\" stroke=\"#000\"/>\n";
  svg += "<text x=\"" + num(x0) + "\" y=\"" + num(y1 - 6) + "\">bytes (top: " + std::to_string(uint64_t(bytesTop)) +
         ")</text>\n";
  svg += "<text x=\"" + num(x0) + "\" y=\"" + num(y2 - 6) + "\">count (top: " + std::to_string(uint64_t(countTop)) +
         ")</text>\n";
  svg += polyline(samples_, [](const TimelineSample& s) { return std::optional<double>(s.liveChunkBytes); }, x0, width,
                  t1, y1, panel, bytesTop, "#1f77b4", "live_chunk_bytes");
  svg += polyline(samples_, [](const TimelineSample& s) { return s.globalBytes ? std::optional<double>(*s.globalBytes) : std::nullopt; },
                  x0, width, t1, y1, panel, bytesTop, "#ff7f0e", "global_pool_bytes");
  svg += polyline(samples_, [](const TimelineSample& s) { return s.permPool ? std::optional<double>(*s.permPool) : std::nullopt; },
                  x0, width, t1, y2, panel, countTop, "#2ca02c", "perm_common_pool");
  svg += polyline(samples_, [](const TimelineSample& s) { return s.tempPool ? std::optional<double>(*s.tempPool) : std::nullopt; },
                  x0, width, t1, y2, panel, countTop, "#9467bd", "temp_common_pool");
  svg += polyline(samples_, [](const TimelineSample& s) { return std::optional<double>(s.workspaces); }, x0, width, t1,
                  y2, panel, countTop, "#8c564b", "workspaces");
  svg += "<text x=\"" + num(x0) + "\" y=\"" + num(y2 + panel + 16) + "\">0 s</text><text x=\"" + num(x0 + width) +
         "\" y=\"" + num(y2 + panel + 16) + "\" text-anchor=\"end\">" + num(t1) + " s</text>\n";
  const std::pair<const char*, const char*> legend[] = {
      {"#1f77b4", "live chunk bytes (OS)"}, {"#ff7f0e", "global pool bytes"}, {"#2ca02c", "Perm common pool (chunks)"},
      {"#9467bd", "Temp common pool (chunks)"}, {"#8c564b", "workspaces"}, {"#f4c7c7", "a class's memory is low"}};
  // Three entries a row.
  const double ly = y2 + panel + 36;
  svg += "<g class=\"legend\">\n";
  for (std::size_t k = 0; k < std::size(legend); ++k) {
    const double lx = x0 + 280.0 * static_cast<double>(k % 3), y = ly + 20.0 * static_cast<double>(k / 3);
    svg += "  <rect x=\"" + num(lx) + "\" y=\"" + num(y) + "\" width=\"12\" height=\"12\" fill=\"" + legend[k].first +
           "\"/><text x=\"" + num(lx + 16) + "\" y=\"" + num(y + 11) + "\">" + legend[k].second + "</text>\n";
  }
  const double lineY = ly + 20.0 * static_cast<double>((std::size(legend) + 2) / 3) + 6;
  svg += "  <line x1=\"" + num(x0) + "\" x2=\"" + num(x0 + 12) + "\" y1=\"" + num(lineY) + "\" y2=\"" + num(lineY) +
         "\" stroke=\"#000\" stroke-dasharray=\"4,3\"/><text x=\"" + num(x0 + 16) + "\" y=\"" + num(lineY + 4) +
         "\">a full report</text>\n</g>\n</svg>\n";
  return svg;
}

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
