// MemoryView on a temporary directory: what a refresh promises readers of
// other copies of the files, whichever thread took the change.
#include "service/memory_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/temp_dir_test.h"

namespace tolmere {
namespace {

using namespace std::chrono_literals;

class MemoryViewTest : public TempDirTest<::testing::TestWithParam<bool>> {};

// The first thread to take a new file's change is held inside the change
// sink; a refresh on another thread meanwhile returns only once that change
// has been handed on, so that a reader of the index after its refresh sees
// the file.
TEST_P(MemoryViewTest, RefreshReturnsOnceChangesTakenElsewhereAreHandedOn) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  MemoryView view(dir_);
  view.start(GetParam(), [&](const std::vector<std::string>& files) {
    if (files != std::vector<std::string>{"new.md"} || held.exchange(true)) return;
    entered.set_value();
    released.wait_for(10s);
  });
  view.refresh();

  std::ofstream(dir_ + "/new.md") << "---\ndescription: New\n---\n\nText.\n";
  // Watched, the view's own thread may take the change first.
  auto first = std::async(std::launch::async, [&] { view.refresh(); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto second = std::async(std::launch::async, [&] { view.refresh(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout)
      << "refresh returned while the change it follows was still being handed on";
  release.set_value();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(WatchedOrScanning, MemoryViewTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "Scanning"; });

}  // namespace
}  // namespace tolmere
