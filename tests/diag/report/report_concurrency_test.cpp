// Reports written while other threads allocate, resize and release in their
// workspaces and in the global pool, while workspaces come and go and the OS
// runs dry now and then. Every report file must describe a state that could
// have existed: every line in a known format, every block line a block some
// thread really asked for, every workspace's totals adding up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pools/common_pool.h"
#include "pools/locks.h"
#include "report_fixture.h"

namespace qdmm::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 8;
constexpr auto kRunTime = 2500ms;
constexpr auto kDeadlockLimit = 120s;

// Block types the threads use. 300 lies outside 1..266 (an UNKNOWN row of a
// workspace table); 257 and 258 only go to the B-tree zones; the drain
// blocks of the low-memory episodes have kDrainType.
constexpr uint16_t kTypes[] = {1, 7, 9, 12, 27, 266, 300};
constexpr uint16_t kDrainType = QD_TYPE_NO_SIGNAL;
constexpr uint32_t kDrainSize = 900;  // a Perm chunk (1040 bytes) holds one
constexpr uint16_t kNodeTypes[] = {QD_TYPE_BTLEAF, QD_TYPE_BTROOT, 12};

const qdhost::SessionProfile kSessions[] = {{2, "web-user", "browser-7", "SELECT region"},
                                         {7, "admin", "console", "CHECKPOINT"}};

// Every size any thread asked for, recorded before it asked.
class SizeRecord {
 public:
  void add(uint32_t n) {
    std::lock_guard lock(mutex_);
    sizes_.insert(n);
  }
  bool has(uint32_t n) const {
    std::lock_guard lock(mutex_);
    return sizes_.count(n) != 0;
  }
  uint32_t largest() const {
    std::lock_guard lock(mutex_);
    return sizes_.empty() ? 0 : *sizes_.rbegin();
  }

 private:
  mutable std::mutex mutex_;
  std::set<uint32_t> sizes_;
};

// What a report file may contain.
struct Expectations {
  const SizeRecord* sizes;
  std::map<uint32_t, std::string> modules;  // owner id -> module name
};

// Reads the numbers of a line written with the printf format fmt (numbers
// only), and accepts the line only when printing them again with fmt gives
// back exactly the same text.
template <class... T>
bool reads(const std::string& s, const char* fmt, T*... out) {
  if (std::sscanf(s.c_str(), fmt, out...) != static_cast<int>(sizeof...(T))) return false;
  char again[256];
  std::snprintf(again, sizeof again, fmt, *out...);
  return s == again;
}

// Checks one report file line by line; the first problem found, or "".
class ReportChecker {
 public:
  explicit ReportChecker(const Expectations& e) : e_(e) {}

  // full / other-code / workspace-only, as the file shows it.
  enum class Kind { kFull, kOther, kWorkspace };
  Kind kind() const { return kind_; }

  std::string check(const std::string& text) {
    if (!text.starts_with("\n* * * * * * * FSREPORT START * * * * * * *\n")) return "no start line";
    if (!text.ends_with("\n* * * * * * * FSREPORT END * * * * * * *\n\n")) return "no end line";
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t first = i;
      std::string problem = checkLine(lines, i);
      if (!problem.empty()) return "line " + std::to_string(first + 1) + " \"" + lines[first] + "\": " + problem;
    }
    if (sawCommon_ != sawGlobal_) return "common and global sections go together";
    if (listedCount_ >= 0) {
      kind_ = Kind::kFull;
      if (headings_ != listedCount_) return "workspace count does not match the headings";
    } else {
      kind_ = sawCommon_ ? Kind::kOther : Kind::kWorkspace;
      if (headings_ > 1) return "more than one workspace without a full report";
      if (sessions_ != 0) return "sessions outside a full report";
    }
    if (inTables_) return "workspace tables not finished";
    return "";
  }

 private:
  std::string checkLine(const std::vector<std::string>& lines, size_t& i) {
    const std::string& s = lines[i];
    static const std::set<std::string> fixed = {
        "",
        "* * * * * * * FSREPORT START * * * * * * *",
        "* * * * * * * FSREPORT END * * * * * * *",
        "******** Session Pool Report ********",
        "             Module Name     Module ID    TYPE         Bytes",
        "             -----------     ---------    ----         -----",
        "    ----   -----------    -----",
        "    ----          ----    -----",
        "  Size of PERMZONE chunks:   1040",
        "  Size of TEMPZONE chunks:   2064",
        // The global pool's chunks go back to the common pools once wholly free.
        "  The global pool is empty.",
    };
    if (fixed.count(s) != 0) return "";
    int a = 0, b = 0, c = 0;
    unsigned x = 0;
    if (s == "******** Common Pool Report ********") {
      sawCommon_ = true;
      return "";
    }
    if (s == "******** Global Pool Report ********") {
      sawGlobal_ = true;
      return "";
    }
    if (reads(s, "  Number of PERMZONE chunks: %d", &a) || reads(s, "  Number of TEMPZONE chunks: %d", &a))
      return a >= 0 ? "" : "a negative count";
    if (reads(s, "  Examining global chunk of %d bytes of PERMZONE:", &a)) return chunkSize(a, kPermChunk);
    if (reads(s, "  Examining global chunk of %d bytes of TEMPZONE:", &a)) return chunkSize(a, kTempChunk);
    if (s == "    This is a BIG chunk owned by an unidentified module.") return "no block has owner 0";
    if (s.starts_with("    This is a BIG chunk owned by ")) {
      if (i + 1 >= lines.size() || !reads(lines[i + 1], "      (modHandle = 0X%X).", &x))
        return "no module handle line";
      ++i;
      return checkOwner(x, s.substr(std::strlen("    This is a BIG chunk owned by ")));
    }
    if (reads(s, "                    FREE            NA      NA    %10d", &a) ||
        reads(s, "                DEFERRED            NA      NA    %10d", &a))
      return a >= 32 && a % 32 == 0 ? "" : "a free or deferred block's size is a multiple of 32";
    if (s.starts_with("                 UNKNOWN            NA ")) return "no block has owner 0";
    if (reads(s, "    TYPE: BTLEAF    Total Bytes: %10d    Count: %10d", &a, &b) ||
        reads(s, "    TYPE: BTROOT    Total Bytes: %10d    Count: %10d", &a, &b)) {
      if (b <= 0 || a < b || static_cast<uint64_t>(a) > uint64_t(b) * e_.sizes->largest())
        return "implausible node totals";
      return "";
    }
    if (reads(s, "  Number of active worksapces: %d", &a)) {
      listedCount_ = a;
      return a >= 0 ? "" : "a negative count";
    }
    if (reads(s, "  Examining chunks assigned to workspace 0X%X:", &x)) {
      if (inTables_) return "workspace tables not finished";
      ++headings_;
      session_ = 0;
      return "";
    }
    if (reads(s, "    Session %d information", &a)) return sessionLines(lines, i, a);
    if (reads(s, "  Total chunks for this workspace: %d", &a)) {
      if (a < 0) return "a negative count";
      inTables_ = true;
      inZones_ = false;
      typeBytes_ = typeCount_ = zoneBytes_ = zoneCount_ = 0;
      return "";
    }
    if (s == "    TYPE   Total Bytes    Count") return inTables_ ? "" : "tables outside a workspace";
    if (s == "    ZONE          Size    Count") {
      inZones_ = true;
      return inTables_ ? "" : "tables outside a workspace";
    }
    if (reads(s, "    FREE    %10d %8d", &a, &b)) {
      if (!inTables_ || inZones_) return "FREE belongs to the type table";
      return a > 0 && b > 0 && a % 32 == 0 ? "" : "free bytes are a multiple of 32";
    }
    if (reads(s, "    ????    %10d %8d", &a, &b)) return "no block has an odd zone";
    if (reads(s, "    UNKNOWN %10d %8d", &a, &b)) {
      if (inZones_) return "UNKNOWN belongs to the type table";
      return row(a, b);  // type 300
    }
    if (reads(s, "    %4d    %10d %8d", &c, &a, &b)) {
      if (inZones_ ? c < 0 || c > 6 : !knownType(c)) return "no thread used this type or zone";
      return row(a, b);
    }
    if (reads(s, "    Total Bytes Allocated for this workspace: %d", &a)) return totals(lines, i, a);
    if (s.find("    0X") != std::string::npos) return blockLine(s);
    return "unknown line";
  }

  // A big chunk has more bytes than its class's chunks.
  static std::string chunkSize(int size, uint32_t regular) {
    return size > 0 && static_cast<uint32_t>(size) >= regular ? "" : "neither a regular nor a big chunk";
  }

  // "    %20s    0X%X    %4d    %10d": a block of a named owner.
  std::string blockLine(const std::string& s) {
    const size_t at = s.rfind("    0X");
    std::string name = s.substr(4, at - 4);
    name.erase(0, name.find_first_not_of(' '));
    unsigned owner = 0;
    int type = 0, size = 0;
    if (std::sscanf(s.c_str() + at, "    0X%X    %4d    %10d", &owner, &type, &size) != 3) return "unknown line";
    char again[256];
    std::snprintf(again, sizeof again, "    %20s    0X%X    %4d    %10d", name.c_str(), owner, type, size);
    if (s != again) return "unknown line";
    std::string problem = checkOwner(owner, name);
    if (!problem.empty()) return problem;
    if (type == QD_TYPE_BTLEAF || type == QD_TYPE_BTROOT) return "B-tree nodes only reach the totals";
    if (!knownType(type)) return "no thread used this type";
    if (size < 0 || !e_.sizes->has(static_cast<uint32_t>(size))) return "no thread asked for this size";
    return "";
  }

  std::string sessionLines(const std::vector<std::string>& lines, size_t& i, int number) {
    if (number != ++session_ || session_ > 2) return "sessions out of order";
    if (i + 4 >= lines.size()) return "session cut short";
    static const char* const labels[8] = {"Unspecified", "Desktop",     "Web", "Batch",
                                          "ODBC",        "Spreadsheet", "API", "Administration"};
    const qdhost::SessionProfile& profile = kSessions[session_ - 1];
    if (lines[i + 1] != "      Machine: " + profile.machine || lines[i + 2] != "      User ID: " + profile.userId ||
        lines[i + 3] != std::string("      Client Type: ") + labels[profile.clientType] ||
        lines[i + 4] != "      Command: " + profile.command)
      return "session lines differ from the session";
    i += 4;
    ++sessions_;
    return "";
  }

  // A table row: bytes and blocks, no more bytes than such blocks can hold.
  std::string row(int bytes, int count) {
    if (!inTables_) return "a row outside a workspace's tables";
    if (bytes <= 0 || count <= 0) return "rows have bytes and blocks";
    if (static_cast<uint64_t>(bytes) > uint64_t(count) * e_.sizes->largest()) return "more bytes than blocks can hold";
    (inZones_ ? zoneBytes_ : typeBytes_) += bytes;
    (inZones_ ? zoneCount_ : typeCount_) += count;
    return "";
  }

  // Every block has at least one byte, so no row is left out: the rows of
  // both tables add up to the total, and the averages divide it.
  std::string totals(const std::vector<std::string>& lines, size_t& i, int total) {
    if (!inTables_) return "totals outside a workspace";
    if (static_cast<uint64_t>(total) != typeBytes_ || typeBytes_ != zoneBytes_ || typeCount_ != zoneCount_)
      return "the type rows, the zone rows and the total disagree";
    if (i + 2 >= lines.size()) return "averages cut short";
    const std::string average = std::to_string(typeCount_ != 0 ? typeBytes_ / typeCount_ : 0);
    if (lines[i + 1] != "    Average Allocated Block Size for this workspace: " + average ||
        lines[i + 2] != "    Average Allocated Block Size for this session: " + average)
      return "averages differ from total / blocks";
    i += 2;
    inTables_ = false;
    return "";
  }

  std::string checkOwner(uint32_t id, const std::string& name) const {
    auto it = e_.modules.find(id);
    if (it == e_.modules.end()) return "no such owner";
    if (it->second != name) return "owner " + std::to_string(id) + " is not called " + name;
    return "";
  }

  static bool knownType(int t) {
    for (uint16_t k : kTypes)
      if (k == t) return true;
    for (uint16_t k : kNodeTypes)
      if (k == t) return true;
    return t == kDrainType;
  }

  const Expectations& e_;
  Kind kind_ = Kind::kWorkspace;
  bool sawCommon_ = false, sawGlobal_ = false;
  int listedCount_ = -1;
  int headings_ = 0;
  int session_ = 0;
  int sessions_ = 0;
  bool inTables_ = false, inZones_ = false;
  uint64_t typeBytes_ = 0, typeCount_ = 0, zoneBytes_ = 0, zoneCount_ = 0;
};

// A block some thread holds, with the byte its body is filled with.
struct Held {
  QdHandle h;
  void* body;
  uint32_t size;
  uint16_t zone;
  uint8_t stamp;
};

class ReportConcurrencyTest : public ReportFixture {
 protected:
  void configure(qdhost::Host& host) override {
    ReportFixture::configure(host);
    // Long runs: the call record would only grow.
    host.calls().setRecording(false);
    host.sessions().setTemplate({kSessions[0], kSessions[1]});
  }

  // One thread's blocks: allocated, resized and released at random, every
  // body stamped and checked before it is touched again.
  class Owner {
   public:
    Owner(ReportConcurrencyTest& t, QdHandle ws, QdHandle global, unsigned seed)
        : t_(t), ws_(ws), global_(global), rng_(seed) {}

    void step() {
      const unsigned r = rng_() % 100;
      if (held_.size() < 8 || (r < 45 && held_.size() < 48)) {
        allocate();
      } else if (r < 70) {
        resize();
      } else if (r < 75) {
        Held& b = held_[rng_() % held_.size()];
        if (b.h == ws_) t_.fs()->FSSETTYP(ws_, b.body, kTypes[rng_() % std::size(kTypes)]);
      } else {
        release(rng_() % held_.size());
      }
    }

    void releaseAll() {
      while (!held_.empty()) release(held_.size() - 1);
    }

    uint64_t damaged() const { return damaged_; }

   private:
    void allocate() {
      const bool global = rng_() % 3 == 0;
      const QdHandle h = global ? global_ : ws_;
      const uint16_t zone = static_cast<uint16_t>((global ? 3 : 2) + rng_() % (global ? 4 : 5));
      uint32_t n;
      uint16_t type;
      if (isBtreeZone(zone)) {
        // Node-sized: large nodes hold 160 bytes, small ones 96, less the header.
        n = 1 + rng_() % (zone == 5 ? 128 : 64);
        type = kNodeTypes[rng_() % std::size(kNodeTypes)];
      } else {
        n = rng_() % 20 == 0 ? 1100 + rng_() % 2000 : 1 + rng_() % 600;  // now and then a big chunk
        type = kTypes[rng_() % std::size(kTypes)];
      }
      t_.sizes_.add(n);
      void* body = nullptr;
      try {
        body = t_.fs()->FSGET(h, n, type, zone);
      } catch (const qdhost::Signal&) {
        return;  // the OS ran dry
      }
      if (body == nullptr) return;
      Held b{h, body, n, zone, stamp()};
      std::memset(body, b.stamp, n);
      held_.push_back(b);
    }

    void resize() {
      Held& b = held_[rng_() % held_.size()];
      if (isBtreeZone(b.zone)) return;
      const uint32_t n = rng_() % 20 == 0 ? 1100 + rng_() % 2000 : 1 + rng_() % 600;
      verify(b);
      t_.sizes_.add(n);
      void* moved = nullptr;
      try {
        moved = t_.fs()->FSRESIZE(b.h, b.body, n);
      } catch (const qdhost::Signal&) {
        moved = nullptr;
      }
      if (moved == nullptr) {
        verify(b);  // refused: the block stays as it was
        return;
      }
      b.body = moved;
      const uint32_t kept = std::min(b.size, n);
      for (uint32_t i = 0; i < kept; ++i)
        if (static_cast<uint8_t*>(moved)[i] != b.stamp) {
          ++damaged_;
          break;
        }
      b.size = n;
      b.stamp = stamp();
      std::memset(moved, b.stamp, n);
    }

    void release(size_t i) {
      verify(held_[i]);
      t_.fs()->FSRLS(held_[i].h, held_[i].body);
      held_[i] = held_.back();
      held_.pop_back();
    }

    void verify(const Held& b) {
      const auto* p = static_cast<const uint8_t*>(b.body);
      for (uint32_t i = 0; i < b.size; ++i)
        if (p[i] != b.stamp) {
          ++damaged_;
          return;
        }
    }

    uint8_t stamp() { return static_cast<uint8_t>(1 + rng_() % 255); }

    ReportConcurrencyTest& t_;
    QdHandle ws_, global_;
    std::minstd_rand rng_;
    std::vector<Held> held_;
    uint64_t damaged_ = 0;
  };

  void request(QdHandle h, std::optional<uint16_t> code) {
    ReportFixture::request(h, code);
    if (code == QD_REPORT_FULL) {
      ++fullRequests_;
    } else {
      ++otherRequests_;
    }
  }

  // Reports of every kind written while worker threads change the pools
  // (below).
  void reportUnderLoad();

  SizeRecord sizes_;
  std::atomic<uint64_t> fullRequests_{0}, otherRequests_{0};
};

// Ends the process when the threads have not come back in time: a deadlock.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "report concurrency test: threads did not finish, deadlock\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void ReportConcurrencyTest::reportUnderLoad() {
  Expectations expect{&sizes_, {}};
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < kWorkers; ++i) {
    const std::string name = "Worker " + std::to_string(i + 1);
    const uint32_t id = host().addModule(name);
    expect.modules[id] = name;
    owners.push_back(std::make_unique<Owner>(*this, newWorkspace(), host().globalHandle(id), 1000u + i));
  }
  const uint32_t reporterModule = host().addModule("Reporter");
  expect.modules[reporterModule] = "Reporter";
  QdHandle reporterWs = newWorkspace();
  Owner reporterBlocks(*this, reporterWs, host().globalHandle(reporterModule), 7);
  QdHandle drainWs = newWorkspace();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> churned{0}, churnFailures{0}, drained{0};
  {
    Watchdog watchdog(kDeadlockLimit);
    std::vector<std::thread> threads;
    for (auto& o : owners)
      threads.emplace_back([&stop, owner = o.get()] {
        while (!stop.load(std::memory_order_relaxed)) owner->step();
      });

    // Reports of every kind, back to back, from the reporter's own workspace
    // and from a global handle.
    threads.emplace_back([&] {
      const std::pair<bool, std::optional<uint16_t>> kinds[] = {
          {false, QD_REPORT_FULL}, {false, std::nullopt}, {false, 7}, {true, QD_REPORT_FULL}, {true, 12}};
      QdHandle global = host().globalHandle(reporterModule);
      for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) {
        for (int s = 0; s < 4; ++s) reporterBlocks.step();
        const auto& [viaGlobal, code] = kinds[k % std::size(kinds)];
        request(viaGlobal ? global : reporterWs, code);
        std::this_thread::sleep_for(2ms);
      }
    });

    // Low-memory episodes: the OS stops giving chunks, this thread takes
    // what the Perm pool still holds until a refill fails, then gives it back.
    threads.emplace_back([&] {
      std::vector<void*> taken;
      sizes_.add(kDrainSize);
      while (!stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(15ms);
        qdosSetChunkBudget(0);
        for (int i = 0; i < 200; ++i) {
          void* b = fs()->FSGET(drainWs, kDrainSize, kDrainType, 4);
          if (b == nullptr) break;
          taken.push_back(b);
        }
        std::this_thread::sleep_for(2ms);
        qdosSetChunkBudget(-1);
        for (void* b : taken) fs()->FSRLS(drainWs, b);
        taken.clear();
        ++drained;
      }
    });

    // Workspaces made and destroyed while reports walk the workspace list.
    threads.emplace_back([&] {
      std::minstd_rand rng(99);
      while (!stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(1ms);
        const uint32_t id = host().createWorkspace();
        if (id == qdhost::Host::kNoWorkspace) continue;  // the OS was dry
        QdHandle h = host().workspaceHandle(id);
        std::vector<void*> blocks;
        for (int i = 0; i < 6; ++i) {
          const uint32_t n = 1 + rng() % 300;
          sizes_.add(n);
          try {
            if (void* b = fs()->FSGET(h, n, 9, static_cast<uint16_t>(2 + rng() % 3))) blocks.push_back(b);
          } catch (const qdhost::Signal&) {
          }
        }
        if (rng() % 8 == 0) request(h, std::nullopt);
        // Half the blocks go back one by one, the rest with the workspace.
        for (size_t i = 0; i < blocks.size() / 2; ++i) fs()->FSRLS(h, blocks[i]);
        if (host().destroyWorkspace(id) != 0) ++churnFailures;
        ++churned;
      }
    });

    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto& t : threads) t.join();
  }
  qdosSetChunkBudget(-1);

  uint64_t damaged = reporterBlocks.damaged();
  for (auto& o : owners) {
    o->releaseAll();
    damaged += o->damaged();
  }
  reporterBlocks.releaseAll();
  EXPECT_EQ(damaged, 0u) << "block contents changed under their owner";
  EXPECT_EQ(churnFailures.load(), 0u);
  EXPECT_GT(churned.load(), 0u);
  EXPECT_GT(drained.load(), 0u);

  // Every file parses; one full report per explicit full request and per
  // entry into a low state, one other report per other request.
  uint64_t lowEpisodes = 0;
  for (const std::string& e : host().events())
    for (int cls = 0; cls < kClassCount; ++cls)
      if (e == lowMemoryText(cls)) ++lowEpisodes;
  uint64_t full = 0, other = 0, files = 0;
  for (const std::string& name : filesInDirectory()) {
    const auto text = readWholeFile(dir_ + "/" + name);
    ASSERT_TRUE(text.has_value()) << name;
    ReportChecker checker(expect);
    const std::string problem = checker.check(*text);
    ASSERT_EQ(problem, "") << name << "\n" << *text;
    (checker.kind() == ReportChecker::Kind::kFull ? full : other) += 1;
    ++files;
  }
  EXPECT_GT(lowEpisodes, 0u);
  EXPECT_GT(fullRequests_.load(), 0u);
  EXPECT_GT(otherRequests_.load(), 0u);
  EXPECT_EQ(full, fullRequests_.load() + lowEpisodes);
  EXPECT_EQ(other, otherRequests_.load());
  RecordProperty("reports", static_cast<int>(files));
  std::printf("%llu reports (%llu full, %llu low-memory episodes), %llu workspaces made and destroyed\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(full),
              static_cast<unsigned long long>(lowEpisodes), static_cast<unsigned long long>(churned.load()));
}

TEST_F(ReportConcurrencyTest, ReportsStayReadableWhileThePoolsChange) { reportUnderLoad(); }

// The same traffic with fewer global sub-pools than the threads that use
// the global pool, so that threads share sub-pools and each report walks
// several of them, and with the pool as one.
class SubPoolReportConcurrencyTest : public ReportConcurrencyTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void configure(qdhost::Host& host) override {
    ReportConcurrencyTest::configure(host);
    host.config().set("MemoryManagement", "GlobalSubPools", GetParam());
  }
};

TEST_P(SubPoolReportConcurrencyTest, ReportsStayReadableWhileThePoolsChange) {
  ASSERT_EQ(subPoolCount(), static_cast<uint32_t>(std::stoul(GetParam())));
  reportUnderLoad();
}

INSTANTIATE_TEST_SUITE_P(SubPools, SubPoolReportConcurrencyTest, ::testing::Values("1", "3"),
                         [](const auto& info) { return std::string(info.param) + "SubPools"; });

// While a full report runs (its 5-second sleep scaled to a quarter of a second), an
// allocation, a resize or a release in another thread waits until the file
// is written: when the call comes back the report is complete.
TEST_F(ReportConcurrencyTest, AFullReportHoldsOffOtherThreads) {
  QdHandle reporterWs = newWorkspace();
  QdHandle ws = newWorkspace();
  QdHandle global = host().globalHandle(host().addModule("Sql Engine"));
  void* resized = fs()->FSGET(ws, 40, 7, 3);
  void* released = fs()->FSGET(ws, 40, 7, 3);
  void* globalReleased = fs()->FSGET(global, 40, 7, 3);
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"FSGET", [&] { fs()->FSRLS(ws, fs()->FSGET(ws, 100, 7, 4)); }},
      {"FSRESIZE", [&] { resized = fs()->FSRESIZE(ws, resized, 400); }},
      {"FSRLS", [&] { fs()->FSRLS(ws, released); }},
      {"global FSGET", [&] { fs()->FSRLS(global, fs()->FSGET(global, 100, 7, 4)); }},
      {"global FSRLS", [&] { fs()->FSRLS(global, globalReleased); }},
  };
  qdosSetSleepScale(0.05);
  uint32_t number = 0;
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ++number;
    std::atomic<bool> reportDone{false};
    std::thread reporter([&] {
      ReportFixture::request(reporterWs, QD_REPORT_FULL);
      reportDone = true;
    });
    // Once the flag is up the report holds its lock; the call must wait.
    while (g_locks.reportInProgress.load() == 0 && !reportDone.load()) std::this_thread::yield();
    const bool during = !reportDone.load();
    op();
    const auto text = report(number);
    reporter.join();
    ASSERT_TRUE(during) << "the report was over before the call was made";
    ASSERT_TRUE(text.has_value()) << "the call came back before the report file was there";
    EXPECT_TRUE(text->ends_with("\n* * * * * * * FSREPORT END * * * * * * *\n\n"))
        << "the call came back while the report was being written";
  }
  qdosSetSleepScale(0);
  fs()->FSRLS(ws, resized);
}

}  // namespace
}  // namespace qdmm::test
