/*
 * Runs a thread that ticks and redraws the line until stop sets stopping_ under the mutex and
 * wakes it. One last tick then runs on the stopping thread, after the join, so it cannot overlap a
 * tick from loop.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/text_format.h"

namespace qdmm::tool {
namespace {
constexpr auto kTick = std::chrono::milliseconds(250);
}  // namespace

Progress::Progress(Plan plan, std::function<uint64_t()> done, std::function<void()> tick, bool show)
    : plan_(plan), done_(std::move(done)), tick_(std::move(tick)), show_(show),
      start_(std::chrono::steady_clock::now()) {
  if (show_) draw(false);
  // Started last, when the members loop uses are set and the first draw is over.
  thread_ = std::thread([this] { loop(); });
}

Progress::~Progress() { stop(); }

void Progress::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop, ends here, so the thread is
    // joined once.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (tick_) tick_();
  if (show_) draw(true);
}

void Progress::loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kTick, [this] { return stopping_; })) {
    // The callbacks run unlocked, so stop can set its flag during a slow tick; wait_for needs the
    // lock held again.
    lock.unlock();
    if (tick_) tick_();
    if (show_) draw(false);
    lock.lock();
  }
}

std::string Progress::line(const Plan& plan, uint64_t done, double elapsed) {
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  double fraction, left;
  if (plan.seconds > 0) {
    fraction = elapsed / plan.seconds;
    left = plan.seconds - elapsed;
  } else {
    fraction = plan.ops == 0 ? 1 : static_cast<double>(done) / static_cast<double>(plan.ops);
    // The min keeps the unsigned difference from wrapping once done passes plan.ops. With 1000 of
    // 4000 done in 2 s, the rate is 500/s, 6 s are left and 6 of 24 cells are filled.
    left = rate > 0 ? static_cast<double>(plan.ops - std::min(done, plan.ops)) / rate : 0;
  }
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int width = 24;
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(width, '.');
  // Before the first operation there is no rate to tell the time left by.
  const std::string leftText = plan.seconds > 0 || rate > 0 ? secondsText(left) : "?";
  char text[160];
  std::snprintf(text, sizeof text, "qdmm run [%s] %3d%%  %s ops  %s ops/s  %s left", bar.c_str(),
                static_cast<int>(fraction * 100), grouped(done).c_str(), groupedRound(rate).c_str(),
                leftText.c_str());
  return text;
}

void Progress::draw(bool last) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (last) {
    std::fputs("\r\033[K", stderr);  // the summary follows on stdout
  } else {
    std::fprintf(stderr, "\r%s\033[K", line(plan_, done_(), elapsed).c_str());
  }
  std::fflush(stderr);
}

}  // namespace qdmm::tool
