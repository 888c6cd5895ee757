// What the multi-threaded malloc programs share: their command line, a
// seeded generator, the stamp each block carries and the exits they take.
//
// The programs call malloc, free and realloc of the process and nothing
// else, so that whichever allocator is preloaded serves every block. Each
// block is stamped when it is allocated (a word derived from its address and
// size at its start and, from 16 bytes up, at its end) and checked before it
// is freed: an allocator that hands out one block twice, or loses a
// realloc's contents, is caught by the program itself (exit status 3).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mt {

// Exit statuses: 2 for a bad command line, 3 for a damaged block or a count
// that does not add up, 4 when malloc or a thread could not be had.
inline constexpr int kUsage = 2;
inline constexpr int kDamaged = 3;
inline constexpr int kNoResource = 4;

// splitmix64: small state, good enough mixing for picking slots and sizes,
// and the same sequence for the same seed on every run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n below 2^32 (multiply-shift, no division).
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }
  // Uniform in [lo, hi].
  std::uint32_t in(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

struct Args {
  unsigned threads = 0;
  double scale = 0;
};

// "PROGRAM THREADS SCALE": threads from 1 to 1024, scale a positive number.
// usage says what the scale means to the program.
inline Args parse_args(int argc, char** argv, const char* usage) {
  Args a;
  char* end = nullptr;
  bool ok = argc == 3;
  if (ok) {
    unsigned long t = std::strtoul(argv[1], &end, 10);
    ok = *argv[1] != '\0' && *end == '\0' && t >= 1 && t <= 1024;
    a.threads = static_cast<unsigned>(t);
  }
  if (ok) {
    a.scale = std::strtod(argv[2], &end);
    ok = *argv[2] != '\0' && *end == '\0' && a.scale > 0 && a.scale < 1e6;
  }
  if (!ok) {
    std::fprintf(stderr, "usage: %s THREADS SCALE\n  %s\n", argv[0], usage);
    std::exit(kUsage);
  }
  return a;
}

[[noreturn]] inline void fail(int status, const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::exit(status);
}

inline void* must_malloc(const char* program, std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) fail(kNoResource, program, "malloc returned null");
  return p;
}

// The word a block of this address and size carries; two live blocks never
// expect the same one, and a block moved by realloc expects a new one.
inline std::uint64_t tag_of(const void* p, std::size_t size) {
  std::uint64_t z = reinterpret_cast<std::uintptr_t>(p) ^ (size * 0xD6E8FEB86659FD93ull);
  z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ull;
  return z ^ (z >> 32);
}

// Stamps a block of size bytes, size >= 8: the tag in its first 8 bytes and,
// when the block has 16 or more, its complement in its last 8.
inline void stamp(void* p, std::size_t size) {
  std::uint64_t t = tag_of(p, size);
  std::memcpy(p, &t, 8);
  if (size >= 16) {
    t = ~t;
    std::memcpy(static_cast<unsigned char*>(p) + size - 8, &t, 8);
  }
}

// Whether a block still carries the stamp of its address and size.
inline bool intact(const void* p, std::size_t size) {
  std::uint64_t want = tag_of(p, size), head, tail;
  std::memcpy(&head, p, 8);
  if (head != want) return false;
  if (size < 16) return true;
  std::memcpy(&tail, static_cast<const unsigned char*>(p) + size - 8, 8);
  return tail == ~want;
}

// Checks a block's stamp and frees it.
inline void check_and_free(const char* program, void* p, std::size_t size) {
  if (!intact(p, size)) fail(kDamaged, program, "a block lost its stamp before it was freed");
  std::free(p);
}

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace mt
