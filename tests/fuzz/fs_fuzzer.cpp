// libFuzzer harness: the input is a program of operations over a fixed set
// of slots in one workspace and in the global pool — FSGET in every zone,
// FSRLS, FSRESIZE, FSCOPY, FSCOPYDOUBLE, the soft and type-20 variants,
// refused zones, and array growth, shrink, insert and delete. A shadow model
// keeps every live block's size and fill byte and every array's elements;
// every byte is checked on release and resize, and the invariant checker
// runs after every operation. At the end of each input everything is
// released, the workspace destroyed, and the chunks still held must be
// exactly those of the common pools and the global pool.
//
// Calls through the wrong owner: a second workspace, made on first use,
// holds a few slots of its own, and a block of either workspace is released
// or resized through the other's handle or the global handle, a global block
// through either workspace's handle. Each such call must be refused with the
// one code the model names, and leave the block as it was: its header and
// its bytes unchanged, no chunk obtained or given back, the block released
// later through its own owner as every block is.
//
// The first byte picks when the owners keep their size index for the input:
// the module's own policy (short heaps rarely build one), always, keeping and
// dropping it every few steps, or small thresholds taken from the next four
// bytes. The global pool carries its index, kept or not, from one input into
// the next, whatever policy the next one runs under.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block/block.h"
#include "config/settings.h"
#include "diag/check.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "pools/common_pool.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"
#include "store/zone_table.h"
#include "support/index_policy.h"

namespace {

constexpr int kSlots = 16;
constexpr int kOtherSlots = 4;  // the second workspace's
constexpr int kArrays = 4;

struct Shadow {
  void* body = nullptr;
  uint32_t size = 0;
  uint8_t fill = 0;
  uint16_t zone = 0;
  bool btree() const { return qdmm::isBtreeZone(zone); }
};

struct ArrayShadow {
  void* data = nullptr;
  int32_t elementSize = 1;
  std::vector<uint8_t> bytes;
};

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fs_fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

qdhost::Host* g_host;
QdHandle g_global;
uint64_t g_operations = 0;
uint64_t g_refusals = 0;  // calls through the wrong owner, refused as the model said

constexpr uint16_t kWorkspaceZones[] = {0, 2, 3, 4, 5, 6, 2, 3};
constexpr uint16_t kGlobalZones[] = {2, 3, 4, 5, 6, 3, 4, 2};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class Program {
 public:
  explicit Program(QdHandle ws) : ws_(ws), fs_(g_host->fs()), ar_(g_host->ar()) {}

  void run(Input& in) {
    while (in.more()) {
      step(in);
      check();
      ++g_operations;
    }
    for (int i = 0; i < kSlots; ++i) {
      release(ws_, wsSlots_[i]);
      release(g_global, globalSlots_[i]);
    }
    if (otherId_ != qdhost::Host::kNoWorkspace)
      for (Shadow& s : otherSlots_) release(other(), s);
    for (ArrayShadow& a : arrays_) {
      verify(a);
      ar_->ARFREE(ws_, &a.data);
    }
    check();
    if (otherId_ != qdhost::Host::kNoWorkspace && g_host->destroyWorkspace(otherId_) != 0)
      fail("wsDestruct of the second workspace failed");
  }

 private:
  void check() {
    std::string e = qdmm::check::workspace(*qdmm::workspaceOf(ws_));
    if (e.empty() && otherId_ != qdhost::Host::kNoWorkspace) {
      e = qdmm::check::workspace(*qdmm::workspaceOf(other()));
      if (!e.empty()) e = "second workspace: " + e;
    }
    if (e.empty()) e = qdmm::check::all();
    if (!e.empty()) fail("inconsistent pools:", e);
  }

  // The second workspace, made the first time a call needs it.
  QdHandle other() {
    if (otherId_ == qdhost::Host::kNoWorkspace) {
      otherId_ = g_host->createWorkspace();
      if (otherId_ == qdhost::Host::kNoWorkspace) fail("wsConstruct of the second workspace failed");
    }
    return g_host->workspaceHandle(otherId_);
  }

  static uint32_t sizeFrom(Input& in) {
    const uint16_t w = in.word();
    const uint32_t n = w & 0x0FFF;
    switch (w >> 14) {
      case 0: return n & 0xFF;
      case 1: return n;
      case 2: return n * 16;
      default: return 200000 + n * 100;  // around and past a regular chunk
    }
  }

  // Every one of n bytes is v: the first is, and each equals the next (one
  // memcmp of the range against itself shifted by one byte).
  static bool allBytes(const void* p, size_t n, uint8_t v) {
    const auto* b = static_cast<const uint8_t*>(p);
    return n == 0 || (b[0] == v && std::memcmp(b, b + 1, n - 1) == 0);
  }

  void verify(const Shadow& s, uint32_t bytes) {
    if (!allBytes(s.body, bytes, s.fill)) fail("block contents changed");
  }

  void verify(const ArrayShadow& a) {
    if (a.data == nullptr) return;
    const int32_t count = ar_->ARCOUNT(ws_, const_cast<void**>(&a.data));
    if (static_cast<size_t>(count) * a.elementSize != a.bytes.size()) fail("array count differs");
    if (!a.bytes.empty() && std::memcmp(a.data, a.bytes.data(), a.bytes.size()) != 0) fail("array contents differ");
  }

  void release(QdHandle h, Shadow& s) {
    if (s.body == nullptr) return;
    verify(s, s.size);
    fs_->FSRLS(h, s.body);
    s = Shadow{};
  }

  void allocate(QdHandle h, Shadow& s, uint16_t zone, uint32_t n, uint8_t fill, int variant) {
    release(h, s);
    if (qdmm::isBtreeZone(zone)) n %= 65;  // within one node block (node blocks of 160 and 96 bytes)
    void* body = nullptr;
    switch (variant) {
      case 0: body = fs_->FSGET(h, n, 7, zone); break;
      case 1: body = fs_->FSGETFILL(h, n, 7, zone, fill); break;
      case 2: body = fs_->FSGETSOFT(h, n, 7, zone); break;
      default: body = fs_->FSGET(h, n, 20, zone); break;
    }
    if (body == nullptr) fail("allocation answered null with memory to spare");
    std::memset(body, fill, n);
    s = Shadow{body, n, fill, zone};
  }

  // An allocation in a zone the allocator refuses must end in its signal and
  // change nothing.
  void refused(QdHandle h, uint16_t zone) {
    try {
      fs_->FSGET(h, 16, 7, zone);
    } catch (const qdhost::Signal& s) {
      return;
    }
    fail("a refused zone was served");
  }

  void resize(QdHandle h, Shadow& s, uint32_t n) {
    if (s.body == nullptr || s.btree()) return;
    void* moved = fs_->FSRESIZE(h, s.body, n);
    if (moved == nullptr) fail("resize answered null with memory to spare");
    s.body = moved;
    verify(s, std::min(s.size, n));
    std::memset(moved, s.fill, n);
    s.size = n;
  }

  void copy(Shadow& from, Shadow& to, bool twice) {
    if (from.body == nullptr || from.btree() || &from == &to) return;
    release(ws_, to);
    void* c = twice ? fs_->FSCOPYDOUBLE(ws_, from.body, 3) : fs_->FSCOPY(ws_, from.body, 4);
    if (c == nullptr) fail("copy answered null");
    if (twice) {
      if (!allBytes(static_cast<const uint8_t*>(c) + from.size, from.size, 0))
        fail("FSCOPYDOUBLE's second half is not zero");
      std::memset(c, from.fill, 2 * from.size);
      to = Shadow{c, 2 * from.size, from.fill, 3};
    } else {
      to = Shadow{c, from.size, from.fill, 4};
    }
    verify(to, to.size);
  }

  // Whether a block of n bytes in zone z (2..4) of a workspace takes a big
  // chunk of its own: it needs more than a regular chunk of its class holds.
  static bool big(uint32_t n, uint16_t z) {
    return qdmm::block::requiredSize(n, qdmm::block::kWorkspaceLayout, qdmm::kFixedMinBlock[z]) >
           qdmm::blockLimitOfClass(qdmm::kZoneClass[z]);
  }

  // A call through an owner that does not hold block s must be refused with
  // code, on the route of the handle's kind, and change nothing: the block's
  // header and bytes stay, no chunk or heap block is obtained or given back.
  template <class Call>
  void expectRefused(const Shadow& s, qdmm::block::Layout layout, QdHandle through, const char* code, Call call) {
    const auto* start = static_cast<const uint8_t*>(s.body) - layout.bodyOffset;
    uint8_t header[qdmm::block::kGlobalLayout.bodyOffset];
    std::memcpy(header, start, layout.bodyOffset);
    const uint64_t chunks = qdosLiveChunks();
    const uint64_t heapBlocks = qdosLiveHeapBlocks();
    try {
      call();
    } catch (const qdhost::Signal& signal) {
      if (signal.code() != code)
        fail("a call through the wrong owner was refused with", signal.code() + ", not " + code);
      const qdhost::Route route = through == g_global ? qdhost::Route::Direct : qdhost::Route::Workspace;
      if (signal.route() != route) fail("a call through the wrong owner was refused on the other route:", code);
      if (std::memcmp(header, start, layout.bodyOffset) != 0)
        fail("a refused call changed the block's header:", code);
      verify(s, s.size);
      if (qdosLiveChunks() != chunks || qdosLiveHeapBlocks() != heapBlocks)
        fail("a refused call obtained or gave back memory:", code);
      ++g_refusals;
      return;
    }
    fail("a call through the wrong owner was served; expected", code);
  }

  // The byte after the op: bits 0..2 the call, bit 3 whose block (or, for a
  // global block, whose handle): the second workspace's, bits 4..5 the
  // second workspace's allocation variant. Zone-zero storage is left out:
  // it is the server's, with neither tags nor a chunk of the module's (its
  // release does nothing through any workspace's handle, and the global
  // layout would read before its storage).
  void wrongOwner(Input& in, int slot) {
    const uint8_t what = in.byte();
    const bool second = (what & 8) != 0;
    Shadow& own = second ? otherSlots_[slot % kOtherSlots] : wsSlots_[slot];
    const bool workspaceBlock = own.body != nullptr && own.zone != 0;
    switch (what & 7) {
      case 0: {  // FSRLS through the other workspace: its chunk is not the caller's
        if (!workspaceBlock) return;
        const QdHandle through = second ? ws_ : other();
        expectRefused(own, qdmm::block::kWorkspaceLayout, through, "FSRLS03", [&] { fs_->FSRLS(through, own.body); });
        break;
      }
      case 1: {  // FSRESIZE through the other workspace; a B-tree block's zone is refused first
        const uint32_t n = sizeFrom(in);
        if (!workspaceBlock) return;
        const QdHandle through = second ? ws_ : other();
        const char* code = own.btree() ? "FSRESIZE01" : big(own.size, own.zone) ? "FSRESIZE05" : "FSRESIZE02";
        expectRefused(own, qdmm::block::kWorkspaceLayout, through, code,
                      [&] { fs_->FSRESIZE(through, own.body, n); });
        break;
      }
      // Through the other kind's handle the header is read 8 bytes off: the
      // zone word meets 0xFFFF (block/block.h), a zone no call accepts.
      case 2:
        if (!workspaceBlock) return;
        expectRefused(own, qdmm::block::kWorkspaceLayout, g_global, "GlobalFSRLS01",
                      [&] { fs_->FSRLS(g_global, own.body); });
        break;
      case 3: {
        const uint32_t n = sizeFrom(in);
        if (!workspaceBlock) return;
        expectRefused(own, qdmm::block::kWorkspaceLayout, g_global, "GlobalFSRESIZE01",
                      [&] { fs_->FSRESIZE(g_global, own.body, n); });
        break;
      }
      case 4: case 5: {
        Shadow& g = globalSlots_[slot];
        const uint32_t n = what & 1 ? sizeFrom(in) : 0;
        if (g.body == nullptr) return;
        const QdHandle through = second ? other() : ws_;
        if (what & 1) {
          expectRefused(g, qdmm::block::kGlobalLayout, through, "FSRESIZE01",
                        [&] { fs_->FSRESIZE(through, g.body, n); });
        } else {
          expectRefused(g, qdmm::block::kGlobalLayout, through, "FSRLS01", [&] { fs_->FSRLS(through, g.body); });
        }
        break;
      }
      case 6: {  // the second workspace's own blocks, so that both hold chunks of every class
        const uint16_t zone = kWorkspaceZones[in.byte() % 8];
        const uint32_t n = sizeFrom(in);
        allocate(other(), otherSlots_[slot % kOtherSlots], zone, n, in.byte(), (what >> 4) % 4);
        break;
      }
      default:
        if (second) {
          resize(other(), otherSlots_[slot % kOtherSlots], sizeFrom(in));
        } else {
          release(other(), otherSlots_[slot % kOtherSlots]);
        }
        break;
    }
  }

  void arrayOp(Input& in) {
    ArrayShadow& a = arrays_[in.byte() % kArrays];
    const uint8_t what = in.byte() % 6;
    const uint8_t value = in.byte();
    if (a.data == nullptr || what == 0) {
      if (a.data != nullptr) ar_->ARFREE(ws_, &a.data);
      a.elementSize = 1 + value % 12;
      const int32_t growth = value & 0x80 ? -static_cast<int32_t>(value % 90 + 1) : value % 9;
      a.data = ar_->ARCREATE(ws_, a.elementSize, 0, growth, value & 1 ? 3 : 2);
      if (a.data == nullptr) fail("ARCREATE answered null");
      a.bytes.clear();
      return;
    }
    const int32_t count = static_cast<int32_t>(a.bytes.size() / a.elementSize);
    switch (what) {
      case 1: case 2: {  // grow by n (ARGROW, AREXTEND)
        const int32_t n = value % 40;
        auto* p = static_cast<uint8_t*>(what == 1 ? ar_->ARGROW(ws_, &a.data, n) : ar_->AREXTEND(ws_, &a.data, n));
        std::memset(p, value, static_cast<size_t>(n) * a.elementSize);
        a.bytes.insert(a.bytes.end(), static_cast<size_t>(n) * a.elementSize, value);
        break;
      }
      case 3: {  // shrink by n
        const int32_t n = value % (count + 2);
        ar_->ARSHRINK(ws_, &a.data, n);
        a.bytes.resize(static_cast<size_t>(std::max(0, count - n)) * a.elementSize);
        break;
      }
      case 4: {  // insert at index (within or just past the end)
        const int32_t index = value % (count + 1);
        auto* p = static_cast<uint8_t*>(ar_->ARINSERT(ws_, &a.data, index));
        std::memset(p, value, a.elementSize);
        a.bytes.insert(a.bytes.begin() + static_cast<ptrdiff_t>(index) * a.elementSize, a.elementSize, value);
        break;
      }
      default: {  // delete at index
        if (count == 0) return;
        const int32_t index = value % count;
        ar_->ARDELETE(ws_, &a.data, index);
        a.bytes.erase(a.bytes.begin() + static_cast<ptrdiff_t>(index) * a.elementSize,
                      a.bytes.begin() + static_cast<ptrdiff_t>(index + 1) * a.elementSize);
        break;
      }
    }
    verify(a);
  }

  void step(Input& in) {
    const uint8_t op = in.byte();
    Shadow& ws = wsSlots_[op >> 4];
    switch (op & 0x0F) {
      case 0: case 1: {
        const uint16_t zone = kWorkspaceZones[in.byte() % 8];
        allocate(ws_, ws, zone, sizeFrom(in), in.byte(), op & 1 ? in.byte() % 4 : 0);
        break;
      }
      case 2: release(ws_, ws); break;
      case 3: resize(ws_, ws, sizeFrom(in)); break;
      case 4: copy(wsSlots_[in.byte() % kSlots], ws, false); break;
      case 5: copy(wsSlots_[in.byte() % kSlots], ws, true); break;
      case 6: case 7: {
        Shadow& g = globalSlots_[op >> 4];
        allocate(g_global, g, kGlobalZones[in.byte() % 8], sizeFrom(in), in.byte(), op & 1 ? 2 : 0);
        break;
      }
      case 8: release(g_global, globalSlots_[op >> 4]); break;
      case 9: resize(g_global, globalSlots_[op >> 4], sizeFrom(in)); break;
      case 10: case 11: case 12: arrayOp(in); break;
      case 13: refused(ws_, op & 0x10 ? 1 : static_cast<uint16_t>(7 + in.byte())); break;
      case 14: refused(g_global, op & 0x10 ? 0 : 1); break;
      default: wrongOwner(in, op >> 4); break;
    }
  }

  QdHandle ws_;
  const QdFsInterface* fs_;
  const QdArInterface* ar_;
  Shadow wsSlots_[kSlots];
  Shadow globalSlots_[kSlots];
  Shadow otherSlots_[kOtherSlots];
  uint32_t otherId_ = qdhost::Host::kNoWorkspace;
  ArrayShadow arrays_[kArrays];
};

qdmm::sizeindex::Policy policyFrom(Input& in) {
  switch (in.byte() % 6) {
    case 0: return qdmm::sizeindex::kDefaultPolicy;
    case 1: return qdmm::test::kAlwaysIndexed;
    case 2: return qdmm::test::kChurningIndex;
    case 3: return qdmm::test::kCountedOnly;
    case 4: return qdmm::test::kWalkOnly;
    default:  // read in order
      return {in.byte() % 8u, in.byte() % 64u, in.byte() % 4u, in.byte() % 32u, in.byte() % 16u, in.byte() % 32u};
  }
}

// Chunks held by the OS stand-in must be exactly the common pools' and the
// global pool's once no workspace exists. The heap holds their descriptors
// and the global pool's size index: its record array, a record for each of
// its chunks of a class that keeps or once kept an index, the records
// waiting for the next chunk, and each counted class's census and bins.
void checkAccounting() {
  const qdmm::sizeindex::SizeIndex& x = qdmm::g_subPools[0].index;
  uint64_t held = 0;
  uint64_t recorded = 0;
  for (int cls = 0; cls < qdmm::kClassCount; ++cls) held += qdmm::freeChunksOf(cls);
  qdmm::chunklist::forEach(qdmm::g_subPools[0].store.chunks, [&](qdmm::ChunkDescriptor* d) {
    ++held;
    for (uint32_t i = 0; i < x.chunkCount; ++i) recorded += x.chunks[i]->base == d->base;
  });
  if (recorded != x.chunkCount) fail("the global pool's size index records a chunk it does not hold");
  uint64_t side = recorded + (x.chunks != nullptr);
  for (const qdmm::sizeindex::ChunkRecord* r = x.spare; r != nullptr; r = r->next32) ++side;
  for (const qdmm::census::Census& c : x.census) {
    side += c.level0 != nullptr;  // one block per counted class
    side += c.roots != nullptr;   // and one for its bins while it keeps its index
  }
  if (held != qdosLiveChunks() || held + side != qdosLiveHeapBlocks()) fail("chunks leaked");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qdosSetSleepScale(0);
  g_host = new qdhost::Host();
  if (!g_host->useModule(modMain, modverQuery) || !g_host->start(100, 40)) fail("module did not start");
  g_global = g_host->globalHandle(g_host->addModule("Sql Engine"));
  // Millions of inputs: the host keeps no record of each call.
  g_host->calls().setRecording(false);
  std::atexit([] {
    std::fprintf(stderr, "fs_fuzzer: %llu operations checked, %llu calls through the wrong owner refused\n",
                 static_cast<unsigned long long>(g_operations), static_cast<unsigned long long>(g_refusals));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t id = g_host->createWorkspace();
  if (id == qdhost::Host::kNoWorkspace) fail("wsConstruct failed");
  Input in(data, size);
  const qdmm::test::IndexPolicyScope policy(policyFrom(in));
  Program(g_host->workspaceHandle(id)).run(in);
  if (g_host->destroyWorkspace(id) != 0) fail("wsDestruct failed");
  checkAccounting();
  g_host->eventLog().clear();
  return 0;
}
