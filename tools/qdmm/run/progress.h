// The progress line of a run on a terminal (stderr): work done, rate and time
// left, rewritten a few times a second and wiped at the end. Without a
// terminal nothing is shown, but the ticks still run, for the run's sampling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qdmm::tool {

class Progress {
 public:
  struct Plan {
    uint64_t ops = 0;    // the work, in operations (when seconds is 0)
    double seconds = 0;  // or the run's length
  };

  // done: operations done so far, from any thread. tick: called on every
  // tick, on the progress thread. show: draw the line (stderr is a terminal).
  Progress(Plan plan, std::function<uint64_t()> done, std::function<void()> tick, bool show);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the ticks and wipes the line; also done by the destructor.
  void stop();

  // The line for done operations after elapsed seconds.
  static std::string line(const Plan& plan, uint64_t done, double elapsed);

 private:
  void loop();
  void draw(bool last);

  Plan plan_;
  std::function<uint64_t()> done_;
  std::function<void()> tick_;
  bool show_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qdmm::tool
