/*
 * Builds the run's HTML page from the summary, the timeline if one was sampled, and a heap map for
 * each full report that can be read, then writes it as index.html. Summary text, file names and
 * errors are escaped, while the drawings go in as markup.
 */
#include "run_page.h"

#include <filesystem>
#include <fstream>

#include "common/heap_map.h"
#include "common/markup.h"
#include "common/report_reader.h"
#include "timeline.h"

namespace qdmm::tool {
namespace {

// Text of many lines as markup, the line breaks kept.
std::string markupLines(const std::string& text) {
  // Each line is escaped on its own, so the breaks never pass through markupEscaped. The rest
  // after the last break is added without a new one.
  std::string out;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    out += markupEscaped(std::string_view(text).substr(from, end - from)) + "\n";
  return out + markupEscaped(std::string_view(text).substr(from));
}

// An SVG document as an element of the page: without its XML declaration.
std::string inlineSvg(const std::string& svg) {
  // An XML declaration is not valid inside an HTML body, so what stands before the svg tag is
  // dropped.
  const std::size_t at = svg.find("<svg");
  return at == std::string::npos ? svg : svg.substr(at);
}

}  // namespace

std::string runPageHtml(const Summary& s, const Timeline* timeline) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>qdmm run: " + std::string(s.passed() ? "passed" : "FAILED") + "</title>\n";
  html += "<style>body{font-family:sans-serif;margin:1.5em;max-width:1250px}pre{background:#f6f6f6;padding:1em;"
          "overflow-x:auto}figure{margin:1em 0}svg{max-width:100%;height:auto}</style>\n</head>\n<body>\n";
  html += "<h1>qdmm run</h1>\n<section id=\"summary\">\n<h2>Summary</h2>\n<pre>" + markupLines(summaryText(s)) +
          "</pre>\n</section>\n";
  html += "<section id=\"timeline\">\n<h2>Timeline</h2>\n";
  if (timeline != nullptr)
    html += "<figure>" + inlineSvg(timeline->svg()) + "</figure>\n";
  else
    html += "<p>Not sampled: run with <code>--timeline DIR</code>.</p>\n";
  html += "</section>\n<section id=\"heap-maps\">\n<h2>Heap maps of the full reports</h2>\n";
  std::size_t drawn = 0;
  for (const ReportFile& f : s.reports) {
    if (f.kind != "full") continue;
    std::string error;
    // Read again from disk, since a ReportFile holds only a few figures; the file must still be at
    // f.path. One that cannot be read becomes a line on the page and the loop goes on.
    const std::optional<Report> r = readReportFile(f.path, &error);
    const std::string name = std::filesystem::path(f.path).filename().string();
    if (!r) {
      html += "<p>" + markupEscaped(name) + ": " + markupEscaped(error) + "</p>\n";
      continue;
    }
    html += "<figure class=\"heap-map\"><figcaption>" + markupEscaped(name) + "</figcaption>" + inlineSvg(heapMapSvg(*r)) +
            "</figure>\n";
    ++drawn;
  }
  if (drawn == 0) html += "<p>No full report.</p>\n";
  html += "</section>\n</body>\n</html>\n";
  return html;
}

// Nullopt means success; a value is the error message.
std::optional<std::string> writeRunPage(const std::string& dir, const Summary& s, const Timeline* timeline) {
  const std::filesystem::path path = std::filesystem::path(dir) / "index.html";
  std::ofstream out(path, std::ios::binary);
  out << runPageHtml(s, timeline);
  // Closed before the test, because the last buffered bytes are written here and a full disk may
  // only show now.
  out.close();
  if (out) return std::nullopt;
  std::error_code ignored;
  // The error_code form does not throw, so the write error is still what the caller gets.
  std::filesystem::remove(path, ignored);  // no page rather than half of one
  return "cannot write " + path.string();
}

}  // namespace qdmm::tool
