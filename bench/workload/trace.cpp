/*
 * Turns a recorded allocation trace into steps on slots. names lists the traces in a folder;
 * replay fetches one through load, which brings the raw or unpacked bytes into memory, and
 * convert, which walks the records in order. During that walk SlotMap ties traced addresses to
 * slots and appends implied releases to the same step list, so the order of appending is the order
 * of replay. The result is kept under a mutex for later callers.
 */
#include "workload/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace bench::trace {

namespace {

constexpr size_t kRecordBytes = 24;

enum RecordOp : uint8_t { kMalloc = 1, kFree = 2, kRealloc = 3, kCalloc = 4 };

struct Record {
  uint8_t op;
  uint32_t size;
  uint64_t returned;
  uint64_t given;
};

// Bytes 1 to 3 of a record are not read. memcpy takes the fields in the machine's own byte order
// and needs no alignment of r.
Record decode(const unsigned char* r) {
  Record out{};
  out.op = r[0];
  std::memcpy(&out.size, r + 4, 4);
  std::memcpy(&out.returned, r + 8, 8);
  std::memcpy(&out.given, r + 16, 8);
  return out;
}

// The replay's blocks by the traced program's addresses.
class SlotMap {
 public:
  explicit SlotMap(Replay& replay) : replay_(replay) {}

  // A new slot for a block the program received at addr. A live address
  // handed out again means the program released that block through a path
  // the trace did not record: the replay releases it first.
  uint32_t bind(uint64_t addr) {
    // Say address 0xA0 is live in slot 3 and is handed out again: a release of slot 3 is appended,
    // 3 goes on top of spare_, and the code below takes it straight back for the new block.
    if (auto it = slots_.find(addr); it != slots_.end()) {
      replay_.steps.push_back({it->second, 0, Op::kRelease});
      ++replay_.impliedReleases;
      unbind(it);
    }
    uint32_t slot;
    if (spare_.empty()) {
      slot = replay_.slots++;
    } else {
      slot = spare_.back();
      spare_.pop_back();
    }
    slots_.emplace(addr, slot);
    return slot;
  }

  // The slot of a live address, or -1.
  int64_t find(uint64_t addr) const {
    // The wider signed result leaves room for -1 beside every 32-bit slot number.
    auto it = slots_.find(addr);
    return it == slots_.end() ? -1 : it->second;
  }

  // addr must be live, since unbind dereferences the iterator; convert calls find first.
  void release(uint64_t addr) { unbind(slots_.find(addr)); }

  // A block that moved: the slot stays, the address changes.
  void move(uint64_t from, uint64_t to) {
    const uint32_t slot = slots_.at(from);
    slots_.erase(from);
    if (auto it = slots_.find(to); it != slots_.end()) {
      replay_.steps.push_back({it->second, 0, Op::kRelease});
      ++replay_.impliedReleases;
      unbind(it);
    }
    slots_.emplace(to, slot);
  }

 private:
  void unbind(std::unordered_map<uint64_t, uint32_t>::iterator it) {
    spare_.push_back(it->second);
    slots_.erase(it);
  }

  Replay& replay_;
  std::unordered_map<uint64_t, uint32_t> slots_;
  std::vector<uint32_t> spare_;
};

Replay convert(const std::vector<unsigned char>& bytes) {
  Replay out;
  out.records = bytes.size() / kRecordBytes;
  out.steps.reserve(out.records);
  SlotMap map(out);
  auto allocate = [&](const Record& r, Op op) {
    if (r.returned == 0) {  // a failed call
      ++out.skipped;
      return;
    }
    // bind runs before this step is appended, so an implied release comes ahead of the allocation
    // that reuses the address.
    out.steps.push_back({map.bind(r.returned), r.size, op});
  };
  // A tail shorter than a record is left out: 50 bytes give two records.
  for (size_t i = 0; i + kRecordBytes <= bytes.size(); i += kRecordBytes) {
    const Record r = decode(bytes.data() + i);
    switch (r.op) {
      case kMalloc:
        allocate(r, Op::kGet);
        break;
      case kCalloc:
        allocate(r, Op::kGetZeroed);
        break;
      case kFree: {
        const int64_t slot = map.find(r.given);
        if (slot < 0) {
          ++out.skipped;
          break;
        }
        out.steps.push_back({static_cast<uint32_t>(slot), 0, Op::kRelease});
        map.release(r.given);
        break;
      }
      case kRealloc: {
        const int64_t slot = r.given == 0 ? -1 : map.find(r.given);
        if (slot < 0) {
          allocate(r, Op::kGet);
        } else if (r.returned != 0) {
          out.steps.push_back({static_cast<uint32_t>(slot), r.size, Op::kResize});
          // A block resized in place keeps its address, so its mapping stands.
          if (r.returned != r.given) map.move(r.given, r.returned);
        } else if (r.size == 0) {  // realloc to 0 bytes released the block
          out.steps.push_back({static_cast<uint32_t>(slot), 0, Op::kRelease});
          map.release(r.given);
        } else {
          ++out.skipped;  // a failed realloc: the old block stays
        }
        break;
      }
      default:
        ++out.skipped;
        break;
    }
  }
  return out;
}

// Reads in pieces of 64 KiB until fread yields nothing, as a pipe cannot tell its length
// beforehand.
std::vector<unsigned char> readAll(std::FILE* f) {
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

std::vector<unsigned char> load(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path raw = fs::path(dir) / (name + ".bin");
  if (fs::exists(raw)) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(raw.c_str(), "rb"), std::fclose);
    if (!f) throw std::runtime_error("cannot open " + raw.string());
    return readAll(f.get());
  }
  const fs::path packed = fs::path(dir) / (name + ".bin.zst");
  if (!fs::exists(packed)) throw std::runtime_error("no trace " + name + " in " + dir);
  // The path is quoted for the shell; a quote inside it is refused.
  if (packed.string().find('\'') != std::string::npos)
    throw std::runtime_error("trace path holds a quote: " + packed.string());
  const std::string command = "zstd -dcq -- '" + packed.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::vector<unsigned char> bytes = readAll(pipe);
  // The exit status is known only after the output has been read, so a failed run is noticed here
  // and the bytes it gave are dropped.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + " (is zstd installed?)");
  return bytes;
}

}  // namespace

std::vector<std::string> names(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list instead of an exception.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::string file = e.path().filename().string();
    for (const char* suffix : {".bin.zst", ".bin"}) {
      const size_t len = std::strlen(suffix);
      if (file.size() > len && file.compare(file.size() - len, len, suffix) == 0) {
        out.push_back(file.substr(0, file.size() - len));
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  // A trace present in both forms was added twice; unique drops only neighbours, so the sort must
  // come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Replay& replay(const std::string& dir, const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, Replay> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(name);
  // The lock is held while loading, so a trace is not converted twice at once. If load throws,
  // nothing is stored and a later call tries again. Later insertions leave returned references
  // valid, as a map does not move its elements.
  if (it == loaded.end()) it = loaded.emplace(name, convert(load(dir, name))).first;
  return it->second;
}

}  // namespace bench::trace
