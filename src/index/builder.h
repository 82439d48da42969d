// BackgroundBuilder: runs one job on a thread of its own whenever triggered.
// A trigger that arrives while a run is queued but not started joins it; one
// that arrives during a run queues exactly one more. Every trigger is thus
// followed by a run that starts after it. A queued run starts once no
// trigger has come for `quiet`, or `maxDelay` after it was queued, so the
// triggers of a burst share runs while the last one is followed soon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolmere {

class BackgroundBuilder {
 public:
  // `whileWaiting` (optional) runs on the builder's thread while a queued
  // run waits, at most once per `quiet`, so that work which shortens the
  // run can be done before it.
  BackgroundBuilder(std::function<void()> job, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds maxDelay, std::function<void()> whileWaiting = {});
  // Stops the thread after the run in progress, if any; queued runs are
  // dropped.
  ~BackgroundBuilder();
  BackgroundBuilder(const BackgroundBuilder&) = delete;
  BackgroundBuilder& operator=(const BackgroundBuilder&) = delete;

  // Queues a run; starts the thread on first use. Never blocks on the job.
  // When no thread can be started the trigger is dropped (the next one tries
  // again).
  void trigger();
  // Blocks until no run is queued or running. For tests.
  void waitIdle();

 private:
  void loop();

  using Clock = std::chrono::steady_clock;

  const std::function<void()> job_;
  const std::function<void()> whileWaiting_;
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds maxDelay_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
  bool running_ = false;
  bool stopping_ = false;
  Clock::time_point lastTrigger_;
  std::thread thread_;
};

}  // namespace tolmere
