// The update job's command slot: who may move it where, and who owns a command's ending when the
// worker and the user-interface thread race.
#include "app/update_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace veltisp::app {
namespace {

TEST(UpdateJob, ACommandGoesPlacedRunningThenIdleOrHeld) {
  for (bool hold : {false, true}) {
    UpdateJob job;
    EXPECT_FALSE(job.Take());  // nothing placed
    EXPECT_FALSE(job.WorkerHoldsCommand());
    ASSERT_TRUE(job.Place(0xA0));
    EXPECT_FALSE(job.Place(0xA1));  // one command at a time; the first one's code stays
    EXPECT_EQ(job.State(), CommandState::kPlaced);
    EXPECT_EQ(job.Take(), 0xA0u);
    EXPECT_EQ(job.State(), CommandState::kRunning);
    EXPECT_TRUE(job.WorkerHoldsCommand());
    EXPECT_FALSE(job.Place(0xA0));
    EXPECT_TRUE(job.Finish(hold));
    EXPECT_EQ(job.State(), hold ? CommandState::kHeld : CommandState::kIdle);
    EXPECT_TRUE(job.WorkerHoldsCommand());  // until the ending is delivered
    job.Release();
    EXPECT_FALSE(job.WorkerHoldsCommand());
    EXPECT_EQ(job.Place(0xA0), !hold);  // a held command refuses another until it is dropped
    EXPECT_EQ(job.Drop(), hold ? CommandState::kHeld : CommandState::kPlaced);
    EXPECT_EQ(job.State(), CommandState::kIdle);
  }
}

TEST(UpdateJob, WhoeverMovesAPlacedCommandFirstOwnsItsEnding) {
  // Dropped before the worker takes it: the dropper sees kPlaced (and ends it), the worker gets
  // nothing.
  UpdateJob untaken;
  ASSERT_TRUE(untaken.Place(0xA0));
  EXPECT_EQ(untaken.Drop(), CommandState::kPlaced);
  EXPECT_FALSE(untaken.Take());
  EXPECT_FALSE(untaken.WorkerHoldsCommand());

  // Dropped while it runs: the worker still ends it, but cannot hold it or undo a newer command.
  UpdateJob running;
  ASSERT_TRUE(running.Place(0xA0));
  ASSERT_TRUE(running.Take());
  EXPECT_EQ(running.Drop(), CommandState::kRunning);
  EXPECT_TRUE(running.WorkerHoldsCommand());
  ASSERT_TRUE(running.Place(0xA0));  // a new connection's command
  EXPECT_FALSE(running.Finish(true));
  EXPECT_EQ(running.State(), CommandState::kPlaced);
}

TEST(UpdateJob, TheWorkerRepeatsItsPassUntilStopped) {
  UpdateJob job;
  std::atomic<int> passes{0};
  std::promise<void> stopped;
  job.Start([&] {
    // Stops itself after a few passes: the loop must look at the flag between passes.
    if (passes.fetch_add(1, std::memory_order_relaxed) == 2) {
      job.Stop();
      stopped.set_value();
    }
  });
  stopped.get_future().wait();
  job.Join();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_FALSE(job.IsWorkerRunning());
}

}  // namespace
}  // namespace veltisp::app
