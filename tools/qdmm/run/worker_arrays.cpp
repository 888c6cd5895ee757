// The dynamic-array side of a worker: arrays that grow, shrink, take
// inserts and deletes, are copied and freed, each checked against a byte
// model of its elements after every operation.
#include <algorithm>
#include <cstring>
#include <string>

#include "stamp.h"
#include "worker.h"

namespace qdmm::tool {
namespace {

constexpr std::size_t kMaxArrays = 8;        // per workspace
constexpr std::size_t kLargestArray = 1500;  // elements; past it the array shrinks
constexpr int32_t kElementSizes[] = {4, 8, 12, 24, 40};
// Steps and percentages (negative), as the server's modules use them.
constexpr int32_t kGrowths[] = {8, 16, 1, -50, -25};

}  // namespace

// Writes n new elements at `at` and appends them to nothing: the caller puts
// the same bytes into the model where they belong.
void Worker::freshElements(Array& a, uint8_t* at, int32_t n) {
  const auto size = static_cast<uint64_t>(a.elementSize);
  for (int32_t i = 0; i < n; ++i) stamp(at + i * size, a.id * 1000003u + a.serial++, 0, size);
}

bool Worker::verifyArray(Session& s, const Array& a) {
  QdArrayRef ref = const_cast<void**>(&a.data);
  const auto count = static_cast<int32_t>(a.model.size() / static_cast<std::size_t>(a.elementSize));
  const bool ok = ar_->ARCOUNT(s.h, ref) == count && ar_->ARELSIZE(s.h, ref) == a.elementSize &&
                  (a.model.empty() || std::memcmp(a.data, a.model.data(), a.model.size()) == 0);
  if (ok) {
    ++stats_.verified;
    return true;
  }
  ++stats_.corruptions;
  stats_.noteProblem("array " + std::to_string(a.id) + " differs from its model: count " +
                     std::to_string(ar_->ARCOUNT(s.h, ref)) + ", expected " + std::to_string(count));
  return false;
}

void Worker::createArray(Session& s) {
  Array a;
  a.elementSize = kElementSizes[rng_() % std::size(kElementSizes)];
  a.growth = kGrowths[rng_() % std::size(kGrowths)];
  a.zone = static_cast<uint16_t>(2 + rng_() % 3);
  a.id = shared_.nextId.fetch_add(1, std::memory_order_relaxed);
  const auto count = static_cast<int32_t>(rng_() % 7);
  const unsigned how = rng_() % 3;
  const auto fill = static_cast<uint32_t>(rng_() & 0xFF);
  void* data = nullptr;
  if (!attempt(Op::ArCreate, [&] {
        if (how == 0) data = ar_->ARCREATE(s.h, a.elementSize, count, a.growth, a.zone);
        if (how == 1) data = ar_->ARCREATEFILL(s.h, a.elementSize, count, a.growth, a.zone, fill);
        if (how == 2) data = ar_->ARCREATEDIRECT(s.h, a.elementSize, count, a.growth, a.zone);
      }))
    return;
  if (data == nullptr) return noteNull(Op::ArCreate, "ARCREATE");
  ++stats_.done[static_cast<std::size_t>(Op::ArCreate)];
  a.data = data;
  const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(a.elementSize);
  if (how == 1) {
    a.model.assign(bytes, static_cast<uint8_t>(fill));
  } else {
    freshElements(a, static_cast<uint8_t*>(data), count);
    a.model.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + bytes);
  }
  if (verifyArray(s, a)) s.arrays.push_back(std::move(a));
}

void Worker::freeArray(Session& s, std::size_t i) {
  Array a = std::move(s.arrays[i]);
  s.arrays[i] = std::move(s.arrays.back());
  s.arrays.pop_back();
  if (!verifyArray(s, a)) return;  // left to wsDestruct
  const bool direct = rng_() % 4 == 0;
  if (!attempt(Op::ArFree, [&] { direct ? ar_->ARFREEDIRECT(s.h, &a.data) : ar_->ARFREE(s.h, &a.data); })) return;
  ++stats_.done[static_cast<std::size_t>(Op::ArFree)];
  if (a.data != nullptr) stats_.noteProblem("ARFREE left the caller's variable set");
}

void Worker::arrayStep(Session& s) {
  if (s.arrays.empty() || (s.arrays.size() < kMaxArrays && rng_() % 40 == 0)) return createArray(s);
  const std::size_t i = rng_() % s.arrays.size();
  Array& a = s.arrays[i];
  unsigned what = rng_() % 100;
  if (a.count() > static_cast<int32_t>(kLargestArray)) what = 70 + what % 14;  // shrink, delete or set the count lower
  if (what < 22) return growArray(s, a, Op::ArGrow, 4);
  if (what < 30) return growArrayFilled(s, a);
  if (what < 38) return growArray(s, a, Op::ArExtend, 6);
  if (what < 46) return appendToArray(s, a);
  if (what < 58) return insertIntoArray(s, a);
  if (what < 70) return deleteFromArray(s, a);
  if (what < 78) return shrinkArray(s, a);
  if (what < 84) return setArrayCount(s, a);
  if (what < 90) return copyArray(s, a);
  if (what < 94) return freeArray(s, i);
  return queryArray(s, a);
}

// Counts the operation when it returned; after a signal the array must be
// as it was, so it is checked against its model either way.
void Worker::afterArrayOp(Session& s, const Array& a, Op op, bool answered) {
  if (answered) ++stats_.done[static_cast<std::size_t>(op)];
  verifyArray(s, a);
}

// ARGROW, or AREXTEND (the same without the step adaptation): 1 to most
// new elements at the end, written by the caller.
void Worker::growArray(Session& s, Array& a, Op op, uint32_t most) {
  const auto n = static_cast<int32_t>(1 + rng_() % most);
  const auto grow = op == Op::ArGrow ? ar_->ARGROW : ar_->AREXTEND;
  uint8_t* at = nullptr;
  const bool answered = attempt(op, [&] { at = static_cast<uint8_t*>(grow(s.h, &a.data, n)); });
  if (answered) {
    freshElements(a, at, n);
    a.model.insert(a.model.end(), at, at + n * a.elementBytes());
  }
  afterArrayOp(s, a, op, answered);
}

// ARGROWFILL: n new elements at the end, filled by the module.
void Worker::growArrayFilled(Session& s, Array& a) {
  const auto n = static_cast<int32_t>(1 + rng_() % 4);
  const auto fill = static_cast<uint32_t>(rng_());
  const bool answered = attempt(Op::ArGrow, [&] { ar_->ARGROWFILL(s.h, &a.data, n, fill); });
  if (answered) a.model.insert(a.model.end(), n * a.elementBytes(), static_cast<uint8_t>(fill));
  afterArrayOp(s, a, Op::ArGrow, answered);
}

// ARAPPEND: n elements copied from a buffer of the caller.
void Worker::appendToArray(Session& s, Array& a) {
  const auto n = static_cast<int32_t>(1 + rng_() % 8);
  std::vector<uint8_t> source(n * a.elementBytes());
  freshElements(a, source.data(), n);
  const auto adapt = static_cast<uint16_t>(rng_() % 2);
  const bool answered = attempt(Op::ArAppend, [&] { ar_->ARAPPEND(s.h, &a.data, source.data(), n, adapt); });
  if (answered) a.model.insert(a.model.end(), source.begin(), source.end());
  afterArrayOp(s, a, Op::ArAppend, answered);
}

// ARINSERT: opens a slot the caller fills.
void Worker::insertIntoArray(Session& s, Array& a) {
  const auto index = static_cast<int32_t>(rng_() % (a.count() + 1));
  uint8_t* slot = nullptr;
  const bool answered =
      attempt(Op::ArInsert, [&] { slot = static_cast<uint8_t*>(ar_->ARINSERT(s.h, &a.data, index)); });
  if (answered) {
    freshElements(a, slot, 1);
    a.model.insert(a.modelAt(index), slot, slot + a.elementBytes());
  }
  afterArrayOp(s, a, Op::ArInsert, answered);
}

// ARDELETE of one element, which answers the count left.
void Worker::deleteFromArray(Session& s, Array& a) {
  const int32_t count = a.count();
  if (count == 0) return;
  const auto index = static_cast<int32_t>(rng_() % count);
  int32_t left = -1;
  const bool answered = attempt(Op::ArDelete, [&] { left = ar_->ARDELETE(s.h, &a.data, index); });
  if (answered) {
    a.model.erase(a.modelAt(index), a.modelAt(index + 1));
    if (left != count - 1) stats_.noteProblem("ARDELETE answered count " + std::to_string(left));
  }
  afterArrayOp(s, a, Op::ArDelete, answered);
}

// ARSHRINK by n elements, which answers the new last element.
void Worker::shrinkArray(Session& s, Array& a) {
  const int32_t count = a.count();
  const auto n = static_cast<int32_t>(rng_() % (std::min(count, 40) + 1));
  void* last = nullptr;
  const bool answered = attempt(Op::ArShrink, [&] { last = ar_->ARSHRINK(s.h, &a.data, n); });
  if (answered) {
    a.model.resize(static_cast<std::size_t>(count - n) * a.elementBytes());
    const int32_t now = count - n;
    if (last != (now == 0 ? nullptr : a.element(now - 1))) stats_.noteProblem("ARSHRINK answered a wrong element");
  }
  afterArrayOp(s, a, Op::ArShrink, answered);
}

// ARSETCOUNT: lower, or higher with elements the caller writes.
void Worker::setArrayCount(Session& s, Array& a) {
  const int32_t count = a.count();
  const auto target = static_cast<int32_t>(rng_() % (count + 5));
  const bool answered = attempt(Op::ArSetCount, [&] { ar_->ARSETCOUNT(s.h, &a.data, target); });
  if (answered) {
    if (target <= count) {
      a.model.resize(static_cast<std::size_t>(target) * a.elementBytes());
    } else {
      for (int32_t k = count; k < target; ++k) {
        auto* e = static_cast<uint8_t*>(ar_->ARELEMENT(s.h, &a.data, k));
        freshElements(a, e, 1);
        a.model.insert(a.model.end(), e, e + a.elementBytes());
      }
    }
  }
  afterArrayOp(s, a, Op::ArSetCount, answered);
}

// ARCOPY into any plain zone: the copy is a new array of the session, with
// the same model.
void Worker::copyArray(Session& s, Array& a) {
  if (a.count() == 0 || s.arrays.size() >= kMaxArrays) return;
  const auto zone = static_cast<uint16_t>(2 + rng_() % 3);
  void* copy = nullptr;
  const bool answered = attempt(Op::ArCopy, [&] { copy = ar_->ARCOPY(s.h, &a.data, zone); });
  if (!answered) return afterArrayOp(s, a, Op::ArCopy, answered);
  if (copy == nullptr) return noteNull(Op::ArCopy, "ARCOPY");
  ++stats_.done[static_cast<std::size_t>(Op::ArCopy)];
  Array c;
  c.data = copy;
  c.elementSize = a.elementSize;
  c.growth = a.growth;
  c.zone = zone;
  c.id = shared_.nextId.fetch_add(1, std::memory_order_relaxed);
  c.model = a.model;
  // The copy has no spare room: the next growth of it reallocates. Adding
  // it may move the session's arrays, a among them: a is not used after.
  if (verifyArray(s, c)) s.arrays.push_back(std::move(c));
}

// The queries, which change nothing: the zone, the last element and
// ARELEMENT inside and past the end.
void Worker::queryArray(Session& s, Array& a) {
  QdArrayRef ref = &a.data;
  const int32_t count = a.count();
  const bool ok = ar_->ARZONE(s.h, ref) == static_cast<int16_t>(a.zone) &&
                  ar_->ARLAST(s.h, ref) == (count == 0 ? nullptr : a.element(count - 1)) &&
                  ar_->ARELEMENT(s.h, ref, count) == nullptr &&
                  (count == 0 || ar_->ARELEMENT(s.h, ref, count / 2) == a.element(count / 2));
  if (!ok) stats_.noteProblem("array " + std::to_string(a.id) + ": a query answered wrong");
}

}  // namespace qdmm::tool
