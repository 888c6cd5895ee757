// A thread of its own that runs the calls handed to it one at a time, for
// tests that need several threads to keep an identity across calls (each
// thread keeps the global sub-pool it was given until it ends). A call's
// result, or the exception it ended with (a host Signal), comes back to the
// caller of run().
//
//   WorkerThread w;
//   void* b = w.run([&] { return fs()->FSGET(global, 100, 7, 3); });
//   std::future<void> later = w.post([&] { ... });  // runs while the caller goes on
//   w.stop();                                      // the thread ends: its key destructors run
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace qdmm::test {

class WorkerThread {
 public:
  WorkerThread() : thread_([this] { loop(); }) {}
  ~WorkerThread() { stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queues f to run on the thread; the future holds its result.
  template <class F>
  auto post(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

  // Runs f on the thread and waits for it; rethrows what f threw.
  template <class F>
  auto run(F f) -> std::invoke_result_t<F&> {
    return post(std::move(f)).get();
  }

  // Lets the queued calls finish, then ends the thread and waits until it
  // is gone (its thread-exit work, key destructors included, is done).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace qdmm::test
