/*
 * Runs a worker thread that sleeps on one condition variable until a trigger arrives, lets the
 * burst settle, then calls the job with the mutex released. The public methods steer the loop only
 * through the flags and the last trigger time, which the mutex guards.
 */
#include "index/builder.h"

#include <algorithm>
#include <system_error>

namespace tolmere {

BackgroundBuilder::BackgroundBuilder(std::function<void()> job, std::chrono::milliseconds quiet,
                                     std::chrono::milliseconds maxDelay,
                                     std::function<void()> whileWaiting)
    : job_(std::move(job)),
      whileWaiting_(std::move(whileWaiting)),
      quiet_(quiet),
      maxDelay_(maxDelay) {}

BackgroundBuilder::~BackgroundBuilder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined after the lock is released, because the loop needs the mutex to see stopping_ and
  // return.
  if (thread_.joinable()) thread_.join();
}

void BackgroundBuilder::trigger() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  lastTrigger_ = Clock::now();
  // A queued run's thread finds the later trigger when its wait ends.
  const bool wake = !queued_;
  queued_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // Left set, this would make waitIdle block on a run that no thread exists to make.
      queued_ = false;
      return;
    }
  }
  if (wake) cv_.notify_all();
}

void BackgroundBuilder::waitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || (!queued_ && !running_); });
}

void BackgroundBuilder::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || queued_; });
    // Fixed once per wait, so steady triggers cannot postpone the run: with a quiet of 100 ms and
    // a maxDelay of 1000 ms, triggers every 50 ms still give a run after about 1000 ms.
    const Clock::time_point latest = Clock::now() + maxDelay_;
    Clock::time_point nextHelp = Clock::now() + quiet_;
    while (!stopping_) {
      const Clock::time_point due = std::min(lastTrigger_ + quiet_, latest);
      const Clock::time_point now = Clock::now();
      if (now >= due) break;
      if (whileWaiting_ && now >= nextHelp) {
        // Released so that trigger can get in during the call; the next pass then works out the
        // due time from the new lastTrigger_.
        lock.unlock();
        whileWaiting_();
        lock.lock();
        nextHelp = Clock::now() + quiet_;
        continue;
      }
      cv_.wait_until(lock, whileWaiting_ ? std::min(due, nextHelp) : due);
    }
    if (stopping_) break;
    // Triggers from here on queue the next run; earlier ones are served by
    // this one.
    queued_ = false;
    running_ = true;
    lock.unlock();
    job_();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
  queued_ = false;
  cv_.notify_all();
}

}  // namespace tolmere
