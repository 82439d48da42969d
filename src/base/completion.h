// Completion: a one-shot event that a callback can wait on without holding
// a thread, for work that one thread finishes and another must hear of.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tolmere {

class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Marks the work done and runs the callback given to then, if any, on
  // this thread. Later calls do nothing.
  void complete() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      f = std::move(then_);
    }
    if (f) f();
  }

  // Runs f once the work is done: at once, on this thread, when it already
  // is; otherwise on the thread that completes it. At most one callback.
  void then(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        then_ = std::move(f);
        return;
      }
    }
    f();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::function<void()> then_;
};

}  // namespace tolmere
