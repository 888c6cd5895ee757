// Seeded random sequences of array operations, checked against a byte-vector
// model after every step: the contents survive every growth, shrink, insert,
// delete and copy, for several element sizes, growth words and zones at once.
#include <cstring>
#include <random>

#include "array_fixture.h"

namespace arrays_test {
namespace {

// One array under test and what its elements must hold.
struct Tracked {
  // The calls get the address of this variable, because a growth or shrink may move the block and
  // change it.
  void* data = nullptr;
  int32_t elementSize = 0;
  // The word given at creation, not the current one: the header's step may since have grown past
  // it.
  int32_t growth = 0;
  std::vector<unsigned char> bytes;  // count * elementSize
  // The model keeps no count of its own, so bytes must hold whole elements: 60 bytes at size 20
  // are 3. Needs create to have set elementSize, as 0 would divide by zero.
  int32_t count() const { return static_cast<int32_t>(bytes.size() / size_t(elementSize)); }
};

class ArrayModelTest : public ArrayTest {
 protected:
  // Runs `steps` random operations on three arrays at once in handle h.
  void run(QdHandle h, uint32_t seed, int steps, std::vector<uint16_t> zones);

 private:
  std::vector<unsigned char> randomBytes(size_t n) {
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng_());
    return b;
  }
  // Both ends are included, so an index into n entries is drawn with uniform(0, n - 1).
  int32_t uniform(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }
  void create(QdHandle h, Tracked& t, uint16_t zone);
  // Writes fresh bytes into elements [from, to) of the array and the model:
  // elements that a growth made are undefined until the caller fills them.
  void fill(QdHandle h, Tracked& t, int32_t from, int32_t to);
  void check(QdHandle h, const Tracked& t, const char* op) const;

  std::mt19937 rng_;
};

void ArrayModelTest::create(QdHandle h, Tracked& t, uint16_t zone) {
  static constexpr int32_t kSizes[] = {1, 3, 4, 8, 20};
  static constexpr int32_t kGrowths[] = {8, 1, 0, 5, 64, -50, -10, -1};
  // The upper bounds here and on the next line must follow the lengths of the two tables.
  t.elementSize = kSizes[uniform(0, 4)];
  t.growth = kGrowths[uniform(0, 7)];
  const int32_t count = uniform(0, 40);
  const auto fillByte = static_cast<unsigned char>(uniform(0, 255));
  // Creation with a fill gives every element a known value, so the model can be compared from the
  // start.
  t.data = ar_->ARCREATEFILL(h, t.elementSize, count, t.growth, zone, fillByte);
  ASSERT_NE(t.data, nullptr);
  t.bytes.assign(size_t(count) * size_t(t.elementSize), fillByte);
}

// Looks up each element by its index, so the array's count must already cover the range; the model
// must have been resized to it as well.
void ArrayModelTest::fill(QdHandle h, Tracked& t, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const std::vector<unsigned char> b = randomBytes(size_t(t.elementSize));
    std::memcpy(ar_->ARELEMENT(h, &t.data, i), b.data(), b.size());
    std::memcpy(&t.bytes[size_t(i) * size_t(t.elementSize)], b.data(), b.size());
  }
}

// Compares the header, the block size and the contents with the model. A failed ASSERT only
// returns from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the run.
void ArrayModelTest::check(QdHandle h, const Tracked& t, const char* op) const {
  SCOPED_TRACE(op);
  const QdArrayHeader& a = header(t.data);
  ASSERT_EQ(a.count, t.count());
  // ARCOUNT takes a non-const reference to the data pointer, hence the cast.
  ASSERT_EQ(ar_->ARCOUNT(h, const_cast<void**>(&t.data)), t.count());
  ASSERT_EQ(a.elementSize, t.elementSize);
  ASSERT_LE(a.count, a.capacity);
  // A growth word created as 0 is not checked, since ARGROW may replace it with a step while
  // AREXTEND keeps it.
  if (t.growth < 0) {
    ASSERT_EQ(a.growth, t.growth);  // percentage words never change
  } else if (t.growth > 0) {
    ASSERT_GE(a.growth, t.growth);  // steps only grow
  }
  // The block must follow the capacity in both directions: 12 elements of 4 bytes need 72 bytes
  // with the header.
  ASSERT_EQ(fs_->FSOSIZE(h, static_cast<std::byte*>(t.data) - 24),
            uint32_t(a.capacity) * uint32_t(t.elementSize) + 24);
  ASSERT_EQ(std::memcmp(t.data, t.bytes.data(), t.bytes.size()), 0);
}

// Each step picks one array, applies one operation to it and to its model, and compares the two.
// Only the picked array is compared, so a stray write into another one can show when that one's
// turn comes.
void ArrayModelTest::run(QdHandle h, uint32_t seed, int steps, std::vector<uint16_t> zones) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  // Seeding here makes a run repeat its own sequence whatever ran before it; the traces name the
  // seed and the step of a failure.
  rng_.seed(seed);
  // zones must not be empty, or the upper bound would be -1.
  const auto anyZone = [&] { return zones[size_t(uniform(0, int32_t(zones.size()) - 1))]; };
  Tracked arrays[3];
  for (Tracked& t : arrays) ASSERT_NO_FATAL_FAILURE(create(h, t, anyZone()));

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    Tracked& t = arrays[uniform(0, 2)];
    const int32_t e = t.elementSize;
    const int32_t count = t.count();
    // Mostly small steps; now and then one large enough for a big chunk.
    const int32_t n = uniform(0, 9) == 0 ? uniform(0, 6000) : uniform(0, 40);
    const char* op = "";
    switch (uniform(0, 10)) {
      case 0: {
        op = "ARGROW";
        auto* first = static_cast<unsigned char*>(ar_->ARGROW(h, &t.data, n));
        // t.data is read after the call, when it already holds the moved block. With n 0 the
        // answer is still the end of the array.
        ASSERT_EQ(first, static_cast<unsigned char*>(t.data) + size_t(count) * size_t(e));
        t.bytes.resize(size_t(count + n) * size_t(e));
        fill(h, t, count, count + n);
        break;
      }
      case 1: {
        op = "ARGROWFILL";
        const auto byte = static_cast<unsigned char>(uniform(0, 255));
        // The extra bit above the low byte must be ignored: 0x1AB still fills with 0xAB.
        ASSERT_NE(ar_->ARGROWFILL(h, &t.data, n, 0x100u | byte), nullptr);
        t.bytes.resize(size_t(count + n) * size_t(e), byte);
        break;
      }
      case 2: {
        op = "AREXTEND";
        ASSERT_NE(ar_->AREXTEND(h, &t.data, n), nullptr);
        t.bytes.resize(size_t(count + n) * size_t(e));
        fill(h, t, count, count + n);
        break;
      }
      case 3: {
        op = "ARAPPEND";
        const std::vector<unsigned char> source = randomBytes(size_t(n) * size_t(e));
        // The adapt flag changes only the growth word and the capacity, so the model needs no
        // record of it.
        ASSERT_NE(ar_->ARAPPEND(h, &t.data, source.data(), n, uint16_t(uniform(0, 1))), nullptr);
        t.bytes.insert(t.bytes.end(), source.begin(), source.end());
        break;
      }
      case 4: {
        op = "ARINSERT";
        // The index may lie up to three past the end. With count 5 and index 8 the array gets 9
        // elements, and 5 to 8 are all new.
        const int32_t index = uniform(0, count + 3);
        void* slot = ar_->ARINSERT(h, &t.data, index);
        ASSERT_EQ(slot, ar_->ARELEMENT(h, &t.data, index));
        if (index < count) {
          // The zeros only hold the place; fill then writes the same random bytes to the opened
          // slot and to the model.
          t.bytes.insert(t.bytes.begin() + ptrdiff_t(index) * e, size_t(e), 0);
          fill(h, t, index, index + 1);
        } else {
          t.bytes.resize(size_t(index + 1) * size_t(e));
          fill(h, t, count, index + 1);
        }
        break;
      }
      case 5:
      case 6: {
        // There is nothing to delete, and nothing changed that would need a check.
        if (count == 0) continue;
        op = "ARDELETE";
        const int32_t index = uniform(0, count - 1);
        ASSERT_EQ(ar_->ARDELETE(h, &t.data, index), count - 1);
        t.bytes.erase(t.bytes.begin() + ptrdiff_t(index) * e, t.bytes.begin() + ptrdiff_t(index + 1) * e);
        break;
      }
      case 7: {
        op = "ARSHRINK";
        // One time in three the array is emptied. For an empty array the other range still reaches
        // 1, more than the count, so the model's size is held at 0 below.
        const int32_t by = uniform(0, 2) == 0 ? count : uniform(0, count / 2 + 1);
        void* lastLeft = ar_->ARSHRINK(h, &t.data, by);
        t.bytes.resize(size_t(std::max(count - by, 0)) * size_t(e));
        // Both are null when no element is left.
        ASSERT_EQ(lastLeft, ar_->ARLAST(h, &t.data));
        break;
      }
      case 8: {
        op = "ARSETCOUNT";
        // Negative counts are included and must act as 0.
        const int32_t wanted = uniform(-3, count + 50);
        ar_->ARSETCOUNT(h, &t.data, wanted);
        const int32_t now = std::max(wanted, 0);
        t.bytes.resize(size_t(now) * size_t(e));
        if (now > count) fill(h, t, count, now);
        break;
      }
      case 9: {
        op = "ARCOPY";
        void* copy = ar_->ARCOPY(h, &t.data, anyZone());
        ASSERT_NE(copy, nullptr);
        // A copy has no spare room. It takes the place of its source, so later steps also grow
        // arrays that start out full.
        ASSERT_EQ(header(copy).capacity, count);
        ar_->ARFREE(h, &t.data);
        t.data = copy;
        break;
      }
      case 10: {
        op = "ARFREE+ARCREATEFILL";
        ar_->ARFREE(h, &t.data);
        ASSERT_EQ(t.data, nullptr);
        ASSERT_NO_FATAL_FAILURE(create(h, t, anyZone()));
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(h, t, op));
    // Keep the arrays within a few megabytes.
    if (t.count() > 60000) {
      // Steps may add up to 6,000 elements, so the count can pass the limit before it is cut to
      // 100. At 20 bytes an element, 60,000 elements are 1.2 million bytes.
      ar_->ARSHRINK(h, &t.data, t.count() - 100);
      t.bytes.resize(100 * size_t(e));
      ASSERT_NO_FATAL_FAILURE(check(h, t, "ARSHRINK to 100"));
    }
  }
  for (Tracked& t : arrays) ar_->ARFREE(h, &t.data);
}

TEST_F(ArrayModelTest, WorkspaceArraysKeepTheirContentsThroughEveryOperation) {
  // A fatal failure ends only the run of its own seed; the loop goes on with the next.
  for (uint32_t seed : {1u, 2u, 3u, 20240611u}) run(h_, seed, 3000, {0, 2, 3, 4});
}

TEST_F(ArrayModelTest, GlobalArraysKeepTheirContentsThroughEveryOperation) {
  run(host_.globalHandle(host_.addModule("Sql Engine")), 7u, 3000, {2, 3, 4});
}

}  // namespace
}  // namespace arrays_test
