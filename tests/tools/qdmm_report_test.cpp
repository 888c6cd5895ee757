// `qdmm report FILE|DIR` against the golden report texts of the report's
// own tests (read from their source, so the two cannot drift apart), against
// variants of them that stress the parser, and against the reports of a
// real run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using namespace qdmm::tooltest;
using ::testing::HasSubstr;
using nlohmann::json;

// The raw string constant `name` of the golden report test's source.
std::string golden(const std::string& name) {
  const std::string source = readFile(QDMM_GOLDEN_SOURCE);
  const std::string opening = "constexpr const char* " + name + " = R\"(";
  const std::size_t start = source.find(opening);
  if (start == std::string::npos) return "";
  const std::size_t from = start + opening.size();
  return source.substr(from, source.find(")\";", from) - from);
}

json reportJson(const TempDir& dir, const std::string& file, const std::string& text, int* status = nullptr) {
  std::ofstream(dir / file) << text;
  const ToolRun run = runQdmm({"report", file, "--json"}, dir.path());
  if (status) *status = run.exitCode;
  json doc = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << run.out << run.err;
  return doc.is_discarded() ? json() : doc["reports"][0];
}

json find(const json& list, const std::string& key, const json& value, const std::string& key2 = "",
          const json& value2 = nullptr) {
  for (const json& e : list)
    if (e[key] == value && (key2.empty() || e[key2] == value2)) return e;
  ADD_FAILURE() << "no entry with " << key << " = " << value.dump() << " in " << list.dump();
  return json::object();
}

TEST(QdmmReport, ReadsTheGoldenFullReport) {
  TempDir dir;
  const std::string text = golden("kFullReport");
  ASSERT_THAT(text, HasSubstr("FSREPORT END"));
  int status = -1;
  const json r = reportJson(dir, "fsreport_1_1.log", text, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r["kind"], "full");
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["active_workspaces"], 2);
  EXPECT_EQ(r["workspace_list_full"], false);

  // Workspaces by bytes held, most first.
  const json& ws = r["workspaces"];
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]["id"], 0x101);
  EXPECT_EQ(ws[0]["chunks"], 5);
  EXPECT_EQ(ws[0]["in_use_bytes"], 1564);
  EXPECT_EQ(ws[0]["free_bytes"], 4000);
  EXPECT_EQ(ws[0]["held_bytes"], 5564);
  EXPECT_EQ(ws[0]["free_blocks"], 4);
  EXPECT_EQ(ws[0]["first_session"], "analyst@workstation-1 (Desktop) query");
  EXPECT_EQ(ws[1]["id"], 0x100);
  EXPECT_EQ(ws[1]["held_bytes"], 460 + 3392);
  EXPECT_EQ(ws[1]["in_use_blocks"], 5);  // the sixth block asked for 0 bytes: its row is not written
  EXPECT_EQ(ws[1]["first_session"], "dba@db-host (Batch) LOAD sales; +1 more");

  // The global pool by module and by module and type.
  const json& modules = r["global_pool_by_module"];
  EXPECT_EQ(find(modules, "module", "Sql Engine")["bytes"], 40 + 64 + 2064);
  EXPECT_EQ(find(modules, "module", "Sql Engine")["handle"], 2);
  // The most bytes first: the unowned big chunk of 3056 bytes.
  EXPECT_EQ(modules[0]["module"], "(unidentified module)");
  EXPECT_EQ(modules[0]["bytes"], 3056);
  const json& owners = r["global_pool"];
  EXPECT_EQ(find(owners, "module", "Sql Engine", "type", "7")["bytes"], 40);
  EXPECT_EQ(find(owners, "module", "Sql Engine", "type", "12")["bytes"], 64);
  EXPECT_EQ(find(owners, "module", "Sql Engine", "type", "BIG")["bytes"], 2064);
  EXPECT_EQ(find(owners, "module", "(unidentified module)", "type", "BIG")["bytes"], 3056);
  EXPECT_EQ(find(owners, "module", "(owner word 0)", "type", "258")["bytes"], 60);
  EXPECT_EQ(find(owners, "module", "(owner word 0)", "type", "9")["bytes"], 50);
  const json leaf = find(owners, "type", "BTLEAF");
  EXPECT_EQ(leaf["blocks"], 3);  // 2 in the Perm chunk, 1 in a B-tree chunk
  EXPECT_EQ(leaf["bytes"], 140);
  EXPECT_EQ(find(owners, "type", "BTROOT")["bytes"], 20);

  // Chunk classes: the common pools, and free space in partly used chunks
  // apart from wholly free ones.
  const json perm = find(r["classes"], "class", "Perm");
  EXPECT_EQ(perm["common_pool_chunks"], 1);
  EXPECT_EQ(perm["chunk_size"], 1040);
  EXPECT_EQ(perm["global_chunks"], 1);
  EXPECT_EQ(perm["global_big_chunks"], 1);
  EXPECT_EQ(perm["partly_used_chunks"], 1);
  EXPECT_EQ(perm["free_in_partly_used"], 480 + 64);
  EXPECT_EQ(perm["free_blocks"], 2);
  EXPECT_EQ(perm["largest_free"], 480);
  EXPECT_EQ(perm["wholly_free_chunks"], 0);
  const json temp = find(r["classes"], "class", "Temp");
  EXPECT_EQ(temp["common_pool_chunks"], 3);
  EXPECT_EQ(temp["wholly_free_chunks"], 1);
  EXPECT_EQ(temp["free_in_wholly_free"], 2048);
  EXPECT_EQ(temp["free_in_partly_used"], 0);
  EXPECT_EQ(temp["global_big_chunks"], 1);
  const json btree = find(r["classes"], "class", "B-tree");
  EXPECT_TRUE(btree["common_pool_chunks"].is_null());  // not reported
  EXPECT_EQ(btree["global_chunks"], 2);
  EXPECT_EQ(btree["free_in_partly_used"], 320);
  EXPECT_EQ(btree["free_in_wholly_free"], 384);
  EXPECT_EQ(btree["largest_free"], 384);
  EXPECT_EQ(btree["total_free"], 704);
}

TEST(QdmmReport, TellsTheKindsOfReportApart) {
  TempDir dir;
  const struct {
    const char* golden;
    const char* kind;
    bool globalPool;
    bool commonPools;
  } cases[] = {{"kFullReport", "full", true, true},
               {"kWorkspaceReport", "workspace", false, false},
               {"kOtherCodeReport", "pools", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    int status = -1;
    const json r = reportJson(dir, "r.log", golden(c.golden), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(!r["global_pool"].is_null(), c.globalPool);
    EXPECT_EQ(!r["common_pools"].is_null(), c.commonPools);
    ASSERT_GE(r["workspaces"].size(), 1u);
    EXPECT_EQ(r["workspaces"].back()["id"], 0x100);
  }
}

// Text that a line-by-word reader gets wrong: owner names with spaces, with
// the words FREE and UNKNOWN and with numbers in them.
TEST(QdmmReport, OwnerNamesMayHoldSpacesAndTheReportsOwnWords) {
  TempDir dir;
  std::string text = golden("kFullReport");
  const std::string from = "              Sql Engine    0X2       7            40";
  const std::string to = "  FREE List 0X9 7 40    0X2       7            40";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), to);
  const std::string from2 = "              Sql Engine    0X2      12            64";
  const std::string to2 = "     UNKNOWN Cube  NA    0X5      12            64";
  ASSERT_NE(text.find(from2), std::string::npos);
  text.replace(text.find(from2), from2.size(), to2);
  const json r = reportJson(dir, "r.log", text);
  const json& owners = r["global_pool"];
  const json a = find(owners, "module", "FREE List 0X9 7 40");
  EXPECT_EQ(a["handle"], 2);
  EXPECT_EQ(a["type"], "7");
  EXPECT_EQ(a["bytes"], 40);
  const json b = find(owners, "module", "UNKNOWN Cube  NA");
  EXPECT_EQ(b["handle"], 5);
  EXPECT_EQ(b["bytes"], 64);
  EXPECT_EQ(find(r["classes"], "class", "Perm")["free_blocks"], 2);  // the FREE-named block is not free
}

// A full report with 1024 workspaces may have left some out; 1023 did not.
TEST(QdmmReport, SaysSoWhenAFullReportListedTheMostWorkspacesItCan) {
  TempDir dir;
  for (const int n : {1023, 1024}) {
    SCOPED_TRACE(n);
    std::string text = "\n* * * * * * * FSREPORT START * * * * * * *\n\n******** Common Pool Report ********\n"
                       "  Number of PERMZONE chunks: 0\n  Size of PERMZONE chunks:   262160\n"
                       "  Number of TEMPZONE chunks: 0\n  Size of TEMPZONE chunks:   262160\n\n"
                       "******** Global Pool Report ********\n  The global pool is empty.\n\n"
                       "******** Session Pool Report ********\n  Number of active worksapces: " +
                       std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%X", 0x100 + i);
      text += std::string("\n  Examining chunks assigned to workspace 0X") + id + ":\n";
    }
    text += "\n* * * * * * * FSREPORT END * * * * * * *\n\n";
    std::ofstream(dir / "r.log") << text;
    const ToolRun run = runQdmm({"report", "r.log"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const bool said = run.out.find("a full report lists at most 1,024 workspaces") != std::string::npos;
    EXPECT_EQ(said, n == 1024) << run.out.substr(0, 400);
    EXPECT_EQ(reportJson(dir, "r.log", text)["workspace_list_full"], n == 1024);
  }
}

TEST(QdmmReport, ACutShortFileIsReadAsFarAsItGoesAndAStrayLineIsNamed) {
  TempDir dir;
  const std::string full = golden("kFullReport");
  const std::string cut = full.substr(0, full.find("  Examining chunks assigned to workspace 0X101:"));
  int status = -1;
  const json r = reportJson(dir, "cut.log", cut, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["workspaces"].size(), 1u);

  std::string stray = full;
  stray.insert(stray.find("                    FREE            NA      NA            64"), "a stray line\n");
  std::ofstream(dir / "stray.log") << stray;
  const ToolRun run = runQdmm({"report", "stray.log"}, dir.path());
  EXPECT_EQ(run.exitCode, 1);
  // The stray line is line 18 of the file (the report starts with a blank line).
  EXPECT_THAT(run.err, HasSubstr("qdmm: report: stray.log:18: "));
  EXPECT_EQ(runQdmm({"report", "missing.log"}, dir.path()).exitCode, 2);
  fs::create_directory(dir.path() / "empty");
  EXPECT_EQ(runQdmm({"report", "empty"}, dir.path()).exitCode, 1);
}

// The reports of a real run, read as a directory: every one is read, and
// the closing full report lists every workspace with its sessions.
TEST(QdmmReport, ReadsEveryReportOfARun) {
  TempDir dir;
  const ToolRun run = runQdmm({"run", "--ops", "20000", "--threads", "2", "--sessions", "3", "--report-dir", "r",
                               "--json"},
                              dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json summary = json::parse(run.out);
  const ToolRun read = runQdmm({"report", "r", "--json"}, dir.path());
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const json doc = json::parse(read.out);
  EXPECT_TRUE(doc["unreadable"].empty());
  ASSERT_EQ(doc["reports"].size(), summary["reports"]["files"].size());
  const json& last = doc["reports"].back();
  EXPECT_EQ(last["kind"], "full");
  EXPECT_EQ(last["complete"], true);
  EXPECT_EQ(last["workspaces"].size(), last["active_workspaces"].get<std::size_t>());
  for (const json& w : last["workspaces"]) {
    EXPECT_FALSE(w["first_session"].is_null());
    EXPECT_EQ(w["held_bytes"], w["in_use_bytes"].get<uint64_t>() + w["free_bytes"].get<uint64_t>());
  }
  const ToolRun text = runQdmm({"report", "r"}, dir.path());
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_THAT(text.out, HasSubstr("Workspaces by bytes held"));
  EXPECT_THAT(text.out, HasSubstr("Global pool by owner module"));
  EXPECT_THAT(text.out, HasSubstr("Fragmentation"));
}

// Runs xmllint's XPath on an SVG file (elements by local name: the SVG
// namespace is the default one).
std::string xpath(const fs::path& file, const std::string& expression) {
  const std::string command = "xmllint --xpath \"" + expression + "\" '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();  // some versions end a result with one
  return out;
}

double number(const fs::path& file, const std::string& expression) {
  return std::stod(xpath(file, "number(" + expression + ")"));
}

TEST(QdmmReport, DrawsTheGlobalPoolAsAHeapMapToScale) {
  TempDir dir;
  std::ofstream(dir / "r.log") << golden("kFullReport");
  const ToolRun run = runQdmm({"report", "r.log", "--svg", "map.svg"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const fs::path svg = dir.path() / "map.svg";
  int status = -1;
  {
    FILE* p = popen(("xmllint --noout '" + svg.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    status = pclose(p);
  }
  ASSERT_EQ(status, 0) << "not well-formed XML";
  const std::string band = "//*[local-name()='g'][@class='band']";
  EXPECT_EQ(number(svg, "count(" + band + ")"), 6);  // one band per global chunk
  // The Perm chunk: 1024 bytes between its sentinels over 900 pixels; the
  // listed blocks at their block sizes, the unlisted B-tree blocks (10, 20
  // and 30 bytes asked for: 64 bytes each) in the rest.
  const std::string perm = band + "[1]/*[local-name()='rect'][contains(@class,'block')]";
  EXPECT_EQ(number(svg, "count(" + perm + ")"), 6);
  EXPECT_NEAR(number(svg, perm + "[1]/@width"), 900.0 * 480 / 1024, 0.01);
  EXPECT_EQ(xpath(svg, "string(" + perm + "[1]/@class)"), "block free");
  EXPECT_EQ(number(svg, perm + "[5]/@data-bytes"), 96);  // Sql Engine's 40 bytes
  EXPECT_EQ(number(svg, perm + "[6]/@data-bytes"), 192);
  EXPECT_EQ(xpath(svg, "string(" + perm + "[6]/@class)"), "block btree");
  EXPECT_NEAR(number(svg, "sum(" + perm + "/@width)"), 900, 0.05);
  // The wholly free Temp chunk is one free block across the band.
  const std::string temp = band + "[2]/*[local-name()='rect'][contains(@class,'block')]";
  EXPECT_EQ(number(svg, "count(" + temp + ")"), 1);
  EXPECT_NEAR(number(svg, temp + "/@width"), 900, 0.01);
  // Big chunks name their owner; the colours follow the owner module.
  EXPECT_EQ(xpath(svg, "string(" + band + "[5]/@data-owner)"), "Sql Engine");
  EXPECT_EQ(xpath(svg, "string(" + band + "[5]/*[local-name()='rect'][1]/@fill)"),
            xpath(svg, "string(" + perm + "[5]/@fill)"));
  const std::string legend = xpath(svg, "string(//*[local-name()='g'][@class='legend'])");
  for (const char* entry : {"Sql Engine", "free", "owner word 0", "owned B-tree blocks"})
    EXPECT_THAT(legend, HasSubstr(entry));
}

// Names in a report come from the server's modules and sessions and may
// hold anything: escape sequences, other C0 characters, DEL, C1 characters
// and bytes that are not UTF-8. None of them reaches the terminal or a
// file raw: the text spells them out, the JSON escapes them as JSON does
// (a byte that is not UTF-8 becomes U+FFFD) and stays valid, the SVG stays
// well-formed XML. Other non-ASCII text passes unchanged.
TEST(QdmmReport, ControlCharactersInNamesAndPathsNeverReachTheOutputRaw) {
  TempDir dir;
  const std::string owner = "\x1b]0;pwn\x07" "\x1b[31mSql\x01" "\x7f" "\x9b" "\xc3(" "E\xc2\x85" "M\xc3\xbcller";
  const std::string ownerText = "\\x1B]0;pwn\\x07\\x1B[31mSql\\x01\\x7F\\x9B\\xC3(E\\u0085M\xc3\xbcller";
  const std::string ownerJson =
      "\x1b]0;pwn\x07" "\x1b[31mSql\x01" "\x7f" "\xef\xbf\xbd" "\xef\xbf\xbd(" "E\xc2\x85" "M\xc3\xbcller";
  std::string text = golden("kFullReport");
  const std::string from = "              Sql Engine    0X2       7            40";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "  " + owner + "    0X2       7            40");
  const std::string machine = "Machine: db-host";
  ASSERT_NE(text.find(machine), std::string::npos);
  text.replace(text.find(machine), machine.size(), "Machine: db\x1b[2J\t-host");
  const std::string sub = "r\x1b[1m";
  fs::create_directory(dir.path() / sub);
  std::ofstream(dir.path() / sub / "fsreport_1_1.log") << text;

  const ToolRun plain = runQdmm({"report", sub, "--svg", "map.svg"}, dir.path());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(firstRawControl(plain.out), std::string::npos) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("1 report files in r\\x1B[1m\n"));
  EXPECT_THAT(plain.out, HasSubstr("Report r\\x1B[1m/fsreport_1_1.log: full"));
  EXPECT_THAT(plain.out, HasSubstr("  " + ownerText + " "));
  EXPECT_THAT(plain.out, HasSubstr("dba@db\\x1B[2J\\x09-host (Batch) LOAD sales"));

  const fs::path svg = dir.path() / "map.svg";
  const std::string drawn = readFile(svg);
  EXPECT_EQ(firstRawControl(drawn), std::string::npos);
  EXPECT_EQ(xpath(svg, "count(/*)"), "1") << "not well-formed XML";
  EXPECT_EQ(xpath(svg, "string(//*[local-name()='g'][@class='band'][1]/*[local-name()='rect'][5]/*)"),
            ownerText + ", type 7, 40 bytes asked for");
  EXPECT_THAT(xpath(svg, "string(//*[local-name()='g'][@class='legend'])"), HasSubstr(ownerText));
  EXPECT_THAT(xpath(svg, "string(/*/*[local-name()='text'][1])"), HasSubstr("Heap map of r\\x1B[1m/fsreport_1_1.log"));

  const ToolRun js = runQdmm({"report", sub, "--json"}, dir.path());
  ASSERT_EQ(js.exitCode, 0) << js.err;
  EXPECT_EQ(firstRawControl(js.out), std::string::npos) << js.out;
  const json doc = json::parse(js.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << js.out;
  const json& r = doc["reports"][0];
  EXPECT_EQ(r["path"], sub + "/fsreport_1_1.log");
  EXPECT_EQ(find(r["global_pool"], "type", "7")["module"], ownerJson);
  EXPECT_EQ(find(r["workspaces"], "id", 0x100)["first_session"], "dba@db\x1b[2J\t-host (Batch) LOAD sales; +1 more");
}

}  // namespace
