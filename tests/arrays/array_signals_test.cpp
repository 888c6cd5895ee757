// The array signals: the routes chosen by the workspace's directErrors, the
// overflow value, that nothing of an array changes before a signal, and that
// the direct variants clear their flag however the call ends.
#include <cstring>

#include "array_fixture.h"
#include "qdos/qdos.h"

namespace arrays_test {
namespace {

using qdhost::Route;
using qdhost::SignalKind;

using ArraySignalsTest = ArrayTest;

// The three words a signal must leave alone, with the caller's variable.
struct Snapshot {
  void* data;
  int32_t count, capacity, growth;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(void* data) {
  const auto* a = reinterpret_cast<const QdArrayHeader*>(static_cast<std::byte*>(data) - 24);
  return {data, a->count, a->capacity, a->growth};
}

void expectSignal(const std::optional<qdhost::Signal>& s, Route route, SignalKind kind,
                  const std::string& code, uint32_t value) {
  ASSERT_TRUE(s.has_value()) << "no signal";
  EXPECT_EQ(s->route(), route) << s->what();
  EXPECT_EQ(s->kind(), kind) << s->what();
  EXPECT_EQ(s->code(), code);
  EXPECT_EQ(s->value(), value);
}

TEST_F(ArraySignalsTest, DeleteOutsideTheCountSignalsOnTheRouteOfDirectErrors) {
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  for (int32_t v : {1, 2, 3}) *static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1)) = v;
  for (int16_t direct : {0, 1}) {
    for (int32_t index : {3, -1, 1000}) {
      SCOPED_TRACE(testing::Message() << "directErrors " << direct << " index " << index);
      record().directErrors = direct;
      const auto s = signalOf([&] { ar_->ARDELETE(h_, &data, index); });
      record().directErrors = 0;
      expectSignal(s, direct ? Route::Direct : Route::Workspace, SignalKind::Error, "ARDELETE01", 0);
      if (!direct) {
        EXPECT_EQ(s->handle(), h_);
      }
      EXPECT_EQ(int32s(&data), (std::vector<int32_t>{1, 2, 3}));
    }
  }
  ar_->ARFREE(h_, &data);
}

TEST_F(ArraySignalsTest, OverflowSignalsNoMemory65536OnTheRouteOfDirectErrors) {
  for (int16_t direct : {0, 1}) {
    SCOPED_TRACE(direct);
    record().directErrors = direct;
    const auto s = signalOf([&] { ar_->AROVERFLOW(h_); });
    record().directErrors = 0;
    expectSignal(s, direct ? Route::Direct : Route::Workspace, SignalKind::NoMemory, "", 0x10000);
  }
}

TEST_F(ArraySignalsTest, CreationBeyondTheBlockSizeLimitOverflowsWithoutAnyAllocation) {
  // 8 elements of 2^28 bytes need 0x80000018 bytes; the limit leaves room for 7.
  const uint64_t chunksBefore = qdosLiveChunks();
  host_.calls().clear();
  auto s = signalOf([&] { ar_->ARCREATE(h_, 0x10000000, 8, 0, kZone); });
  expectSignal(s, Route::Workspace, SignalKind::NoMemory, "", 0x10000);
  s = signalOf([&] { ar_->ARCREATEFILL(h_, 0x10000000, 8, 4, kZone, 0); });
  expectSignal(s, Route::Workspace, SignalKind::NoMemory, "", 0x10000);
  s = signalOf([&] { ar_->ARCREATEDIRECT(h_, 0x10000000, 8, 0, kZone); });
  expectSignal(s, Route::Direct, SignalKind::NoMemory, "", 0x10000);
  EXPECT_EQ(record().directErrors, 0);
  EXPECT_EQ(qdosLiveChunks(), chunksBefore);
}

TEST_F(ArraySignalsTest, CreateDirectSendsTheAllocatorsErrorsToDirectErrorsForTheCallOnly) {
  auto s = signalOf([&] { ar_->ARCREATEDIRECT(h_, 4, 1, 0, 1); });  // zone 1 is refused
  expectSignal(s, Route::Direct, SignalKind::Error, "FSGET03", 0);
  EXPECT_EQ(record().directErrors, 0);
  s = signalOf([&] { ar_->ARCREATE(h_, 4, 1, 0, 1); });
  expectSignal(s, Route::Workspace, SignalKind::Error, "FSGET03", 0);

  void* data = ar_->ARCREATEDIRECT(h_, 4, 3, 0, kZone);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(record().directErrors, 0);
  EXPECT_EQ(header(data).capacity, 3);
  ar_->ARFREEDIRECT(h_, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(record().directErrors, 0);
}

TEST_F(ArraySignalsTest, FreeDirectOfAReleasedArrayEndsOnTheDirectRouteAndClearsTheFlag) {
  void* below = ar_->ARCREATE(h_, 4, 1, 0, kZone);  // keeps the released block from merging
  void* data = ar_->ARCREATE(h_, 4, 1, 0, kZone);
  void* stale = data;
  ar_->ARFREE(h_, &data);
  const auto s = signalOf([&] { ar_->ARFREEDIRECT(h_, &stale); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->route(), Route::Direct);
  EXPECT_EQ(s->kind(), SignalKind::Error);
  EXPECT_EQ(s->code().rfind("FSRLS", 0), 0u) << s->code();
  EXPECT_NE(stale, nullptr);  // the variable is cleared only after a release
  EXPECT_EQ(record().directErrors, 0);
  ar_->ARFREE(h_, &below);
}

TEST_F(ArraySignalsTest, GrowthOverTheStepLimitOverflowsBeforeAnyChange) {
  // A header that describes a full array at the step limit for 4-byte
  // elements. The signal comes before any block operation, so the small block
  // behind it is never looked at.
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  QdArrayHeader& a = header(data);
  const QdArrayHeader real = a;
  a.count = a.capacity = 0x7FFFFFCB / 4;
  const Snapshot before = snapshotOf(data);
  const int32_t values[2] = {5, 6};
  const std::function<void()> growths[] = {
      [&] { ar_->ARGROW(h_, &data, 1); },
      [&] { ar_->ARGROW(h_, &data, 0x7FFFFFFF); },  // count + n beyond 32 bits, not into room
      [&] { ar_->ARGROWFILL(h_, &data, 1, 0); },
      [&] { ar_->ARINSERT(h_, &data, 0); },
      [&] { ar_->ARSETCOUNT(h_, &data, before.count + 2); },
      [&] { ar_->ARAPPEND(h_, &data, values, 2, 1); },
  };
  for (const auto& growth : growths) {
    const auto s = signalOf(growth);
    expectSignal(s, Route::Workspace, SignalKind::NoMemory, "", 0x10000);
    EXPECT_EQ(snapshotOf(data), before);
  }
  a = real;
  ar_->ARFREE(h_, &data);
}

TEST_F(ArraySignalsTest, ExtensionPastTheCeilingOverflowsBeforeAnyChange) {
  void* data = ar_->ARCREATE(h_, 1, 0, 8, kZone);
  QdArrayHeader& a = header(data);
  const QdArrayHeader real = a;
  a.count = a.capacity = 0x7FFFFFCF;  // the largest capacity of 1-byte elements
  const Snapshot before = snapshotOf(data);
  const char byte = 7;
  const std::function<void()> growths[] = {
      [&] { ar_->AREXTEND(h_, &data, 1); },
      [&] { ar_->AREXTEND(h_, &data, 0x7FFFFFFF); },  // count + n beyond 32 bits
      [&] { ar_->ARAPPEND(h_, &data, &byte, 1, 0); },
      [&] { ar_->ARAPPEND(h_, &data, &byte, 1, 1); },
  };
  for (const auto& growth : growths) {
    const auto s = signalOf(growth);
    expectSignal(s, Route::Workspace, SignalKind::NoMemory, "", 0x10000);
    EXPECT_EQ(snapshotOf(data), before);
  }
  record().directErrors = 1;
  const auto s = signalOf(growths[0]);
  record().directErrors = 0;
  expectSignal(s, Route::Direct, SignalKind::NoMemory, "", 0x10000);
  a = real;
  ar_->ARFREE(h_, &data);
}

TEST_F(ArraySignalsTest, AllocatorSignalDuringGrowthLeavesTheArrayAsItWas) {
  // Zone-0 arrays grow by moving to new zone-zero storage, which is refused.
  void* data = ar_->ARCREATE(h_, 4, 0, 4, 0);
  for (int32_t v : {1, 2, 3, 4}) *static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1)) = v;
  const Snapshot before = snapshotOf(data);
  host_.zoneZero().allocateCue().failAlways();
  host_.calls().clear();
  const std::function<void()> growths[] = {
      [&] { ar_->ARGROW(h_, &data, 1); },
      [&] { ar_->ARINSERT(h_, &data, 0); },
      [&] { ar_->ARGROWFILL(h_, &data, 2, 0xFF); },
      [&] { ar_->ARSETCOUNT(h_, &data, 9); },
  };
  for (const auto& growth : growths) {
    const auto s = signalOf(growth);
    expectSignal(s, Route::Workspace, SignalKind::NoMemory, "", 256);
    EXPECT_EQ(snapshotOf(data), before);  // the growth word kept its step too
    EXPECT_EQ(int32s(&data), (std::vector<int32_t>{1, 2, 3, 4}));
  }
  EXPECT_EQ(host_.calls().count("moveBytes"), 0u);
  host_.zoneZero().allocateCue().reset();
  ar_->ARFREE(h_, &data);
}

}  // namespace
}  // namespace arrays_test
