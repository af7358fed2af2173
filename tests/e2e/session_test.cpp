// The session host every front end uses: the user-interface queue's contract, the events a host
// hears for a success and a failure (against the emulator over its sockets, as --simulate runs),
// the device options it refuses, and two sessions updating side by side in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/in_process_controller.h"
#include "app/session/session.h"
#include "base/clock.h"
#include "firmware/embedded_image.h"
#include "model_link.h"

namespace veltisp {
namespace {

using app::DriverEvent;
using app::ScreenState;

TEST(TaskQueue, RunsTasksOnItsThreadInTheOrderPosted) {
  app::TaskQueue queue;
  const std::thread::id runner = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.Post([&, t, i] {
          if (std::this_thread::get_id() != runner) ++offThread;
          seen[t].push_back(i);
        });
      }
    });
  }
  queue.RunUntil([&] {
    size_t total = 0;
    for (auto& s : seen) total += s.size();
    return total == kThreads * kEach;
  });
  for (auto& p : posters) p.join();
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(TaskQueue, ATaskPostedByATaskRunsAfterThoseAlreadyQueued) {
  app::TaskQueue queue;
  std::vector<std::string> order;
  queue.Post([&] {
    order.push_back("a");
    queue.Post([&] { order.push_back("c"); });
  });
  queue.Post([&] { order.push_back("b"); });
  queue.RunUntil([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

// A window's thread as the queue sees it: `messages` drain messages wait in the window's own queue,
// and Pump dispatches them as its message loop (or a modal box's loop) would.
struct FakeWindow {
  std::atomic<int> messages{0};
  std::shared_ptr<app::WindowTaskQueue> queue =
      std::make_shared<app::WindowTaskQueue>([this] { ++messages; });
  void Pump() {
    while (messages > 0) {
      --messages;
      queue->Woken();
      while (std::function<void()> task = queue->Next()) task();
    }
  }
};

TEST(WindowTaskQueue, AWorkerPostingFastLeavesOneWakeInTheWindowsQueueAndKeepsItsOrder) {
  FakeWindow window;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> posters;
  const app::UiPoster post = app::WindowTaskQueue::PosterOf(window.queue);
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) post([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& p : posters) p.join();
  // Hundreds of messages would hold off the window's painting, which comes only when its queue is
  // empty.
  EXPECT_EQ(1, window.messages.load());
  window.Pump();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(static_cast<size_t>(kEach), seen[t].size());
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(i, seen[t][i]) << "thread " << t;
  }
  EXPECT_EQ(0, window.messages.load());
}

TEST(WindowTaskQueue, TasksBehindAModalBoxRunInItsLoopInOrderAndNoneAfterDetach) {
  FakeWindow window;
  std::vector<std::string> order;
  window.queue->Post([&] {
    order.push_back("box opens");
    window.Pump();  // the box's own message loop
    order.push_back("box closed");
  });
  window.queue->Post([&] { order.push_back("b"); });
  window.queue->Post([&] { order.push_back("c"); });
  window.Pump();
  EXPECT_EQ((std::vector<std::string>{"box opens", "b", "c", "box closed"}), order);

  window.queue->Detach();
  window.queue->Post([&] { order.push_back("late"); });
  EXPECT_EQ(0, window.messages.load());
  EXPECT_FALSE(window.queue->Next());
}

// One session on a simulated controller, its events recorded as the host hears them.
struct Hosted {
  explicit Hosted(app::DeviceOptions devices) {
    devices.simulate = true;
    app::SessionSetup setup;
    setup.devices = devices;
    auto opened = app::Session::Open(setup, clock, nullptr, queue.Poster());
    if (!opened.ok()) {
      error = opened.status().message();
      return;
    }
    session = std::move(opened).value();
    session->Listen([this](const DriverEvent& e) {
      if (std::this_thread::get_id() != uiThread) ++offThread;
      events.push_back(e);
      if (e.kind == DriverEvent::Kind::Ended) outcome = e.outcome;
    });
  }
  std::vector<ScreenState> States() const {
    std::vector<ScreenState> states;
    for (const DriverEvent& e : events)
      if (e.kind == DriverEvent::Kind::State) states.push_back(e.state);
    return states;
  }

  ScaledClock clock{10};  // the tool's pauses and time-outs ten times shorter
  app::TaskQueue queue;
  std::string error;
  std::thread::id uiThread = std::this_thread::get_id();
  int offThread = 0;
  std::vector<DriverEvent> events;
  std::optional<app::UpdateOutcome> outcome;
  std::unique_ptr<app::Session> session;
};

TEST(Session, EventsOfASuccessAndOfAFailureComeInOrderOnTheUserInterfaceThread) {
  struct Case {
    std::string chipId;
    bool success;
    ScreenState end;
  } cases[] = {{"", true, ScreenState::Succeeded},
               // A chip of another family: refused at once, while the controller stays attached.
               {"0x12340000", false, ScreenState::Failed}};
  for (const Case& c : cases) {
    app::DeviceOptions devices;
    devices.chipId = c.chipId;
    Hosted h(devices);
    ASSERT_TRUE(h.session) << h.error;
    app::CVeltISPDlg& driver = h.session->Driver();
    driver.OnShowWindow();
    ASSERT_TRUE(driver.IsConnected());
    driver.OnUpdate();
    h.queue.RunUntil([&] { return h.outcome.has_value(); });
    driver.Disconnect();
    h.queue.RunUntil([&] { return h.States().back() == ScreenState::Waiting; });

    EXPECT_EQ(h.offThread, 0);
    EXPECT_EQ(h.outcome->success, c.success) << h.outcome->reason;
    EXPECT_EQ(h.States(),
              (std::vector<ScreenState>{ScreenState::Connected, ScreenState::Updating, c.end, ScreenState::Waiting}));
    // Progress only while updating, never backwards; the ending after the last state of the
    // update and before the disconnect's.
    int last = -1;
    size_t ended = 0, updating = 0, finished = 0;
    for (size_t i = 0; i < h.events.size(); ++i) {
      const DriverEvent& e = h.events[i];
      if (e.kind == DriverEvent::Kind::Progress) {
        EXPECT_GT(i, updating);
        EXPECT_EQ(finished, 0u) << "progress after the update's end";
        EXPECT_GE(e.percent, last);
        last = e.percent;
      } else if (e.kind == DriverEvent::Kind::Ended) {
        ended = i;
      } else if (e.state == ScreenState::Updating) {
        updating = i;
      } else if (e.state == c.end) {
        finished = i;
      }
    }
    EXPECT_EQ(ended, finished + 1);
    if (c.success) {
      EXPECT_EQ(last, 100);
      EXPECT_EQ(testing::BytesDifferingFromImage(h.session->Simulated()->Flash(), firmware::EmbeddedLodImage()),
                0u);
    } else {
      EXPECT_LT(last, 100);
    }
  }
}

TEST(Session, RefusesDeviceOptionsThatCannotWork) {
  struct Case {
    bool simulate;
    std::string virtualDir;
    std::vector<std::string> faults;
    std::string chipId;
    const char* words;
    uint32_t count = 1;  // --simulate=N
  } cases[] = {
      {false, "", {"bad-check"}, "", "add --simulate"},
      {true, "/tmp", {}, "", "cannot be combined"},
      {true, "", {"unplug-after=0"}, "", "bad fault 'unplug-after=0'"},
      {true, "", {"melt=3"}, "", "unknown fault 'melt=3'"},
      {true, "", {}, "-1", "--chip-id"},
      {false, "/nonexistent/veltisp", {}, "", "no directory /nonexistent/veltisp"},
      // A count with a digit too many is refused before any controller is made.
      {true, "", {}, "", "--simulate=N needs at least one controller", 0},
      {true, "", {}, "", "--simulate=N takes at most 64 controllers, not 65", 65},
      {true, "", {}, "", "--simulate=N takes at most 64 controllers, not 100000", 100000},
  };
  for (const Case& c : cases) {
    app::SessionSetup setup;
    setup.devices.simulate = c.simulate;
    setup.devices.virtualDir = c.virtualDir;
    setup.devices.faults = c.faults;
    setup.devices.chipId = c.chipId;
    setup.devices.simulatedCount = c.count;
    RealClock clock;
    app::TaskQueue queue;
    const auto opened = app::Session::Open(setup, clock, nullptr, queue.Poster());
    ASSERT_FALSE(opened.ok()) << c.words;
    EXPECT_NE(opened.status().message().find(c.words), std::string::npos) << opened.status().message();
  }
}

// Two sessions in one process, each with its own emulated controller, link and worker, hosted on
// one user-interface thread: the failing one does not disturb the other.
TEST(Session, TwoSessionsUpdateSideBySide) {
  ScaledClock clock{10};
  app::TaskQueue queue;
  std::optional<app::UpdateOutcome> outcomes[2];
  std::unique_ptr<app::Session> sessions[2];
  for (int i = 0; i < 2; ++i) {
    app::SessionSetup setup;
    setup.devices.simulate = true;
    if (i == 0) setup.devices.faults = {"unplug-after=2000"};
    auto opened = app::Session::Open(setup, clock, nullptr, queue.Poster());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    sessions[i] = std::move(opened).value();
    sessions[i]->Listen([&outcomes, i](const DriverEvent& e) {
      if (e.kind == DriverEvent::Kind::Ended) outcomes[i] = e.outcome;
    });
    sessions[i]->Driver().OnShowWindow();
    ASSERT_TRUE(sessions[i]->Driver().IsConnected());
  }
  for (auto& s : sessions) s->Driver().OnUpdate();
  EXPECT_TRUE(sessions[0]->Driver().IsWorkerRunning() && sessions[1]->Driver().IsWorkerRunning());
  queue.RunUntil([&] { return outcomes[0] && outcomes[1]; });
  EXPECT_FALSE(outcomes[0]->success);
  EXPECT_TRUE(outcomes[1]->success) << outcomes[1]->reason;
  EXPECT_EQ(testing::BytesDifferingFromImage(sessions[1]->Simulated()->Flash(), firmware::EmbeddedLodImage()), 0u);
}

// The emulator inside the program, as the web page runs it: no socket between the tool and the
// model. A clean update leaves the image in the flash; the unplug fault fails the update with the
// link lost and the removal heard; plugged back in, the controller connects and updates again.
// Paced like USB (a millisecond per report) on the session's manual clock: each report takes its
// millisecond of the clock's time, and none of real time.
TEST(Session, HostedOnTheInProcessControllerUpdatesFailsOnAnUnplugAndUpdatesAgain) {
  app::DeviceOptions options;
  options.faults = {"unplug-after=1500"};
  auto config = app::SimulatedControllerConfig(options);
  ASSERT_TRUE(config.ok()) << config.status().message();
  ManualClock clock;
  app::InProcessController controller(config.value(), 1000, clock);
  app::TaskQueue queue;
  std::unique_ptr<app::Session> session =
      app::Session::Host(controller.MakeBackend(), clock, nullptr, queue.Poster());
  std::vector<ScreenState> states;
  std::optional<app::UpdateOutcome> outcome;
  session->Listen([&](const DriverEvent& e) {
    if (e.kind == DriverEvent::Kind::State) states.push_back(e.state);
    if (e.kind == DriverEvent::Kind::Ended) outcome = e.outcome;
  });
  app::CVeltISPDlg& driver = session->Driver();
  driver.OnShowWindow();
  queue.RunUntil([&] { return !states.empty(); });
  EXPECT_EQ(states.back(), ScreenState::Waiting);
  EXPECT_FALSE(driver.IsConnected());

  controller.Plug();
  queue.RunUntil([&] { return states.back() == ScreenState::Connected; });
  driver.OnUpdate();
  queue.RunUntil([&] { return outcome.has_value() && states.back() == ScreenState::Waiting; });
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->status.kind(), ErrorKind::kLinkLost) << outcome->reason;
  EXPECT_FALSE(controller.IsPlugged());
  EXPECT_NE(testing::BytesDifferingFromImage(controller.Flash(), firmware::EmbeddedLodImage()), 0u);

  outcome.reset();
  controller.Plug();
  queue.RunUntil([&] { return states.back() == ScreenState::Connected; });
  const uint64_t clockBefore = clock.Elapsed();
  const uint32_t reportsBefore = controller.Stats().output_reports;
  driver.OnUpdate();
  queue.RunUntil([&] { return outcome.has_value(); });
  EXPECT_TRUE(outcome->success) << outcome->reason;
  const uint32_t reports = controller.Stats().output_reports - reportsBefore;
  EXPECT_GT(reports, 9000u);
  EXPECT_GE(clock.Elapsed() - clockBefore, uint64_t{reports}) << "each report waits its millisecond";
  EXPECT_EQ(states.back(), ScreenState::Succeeded);
  EXPECT_EQ(testing::BytesDifferingFromImage(controller.Flash(), firmware::EmbeddedLodImage()), 0u);
  driver.Disconnect();
  EXPECT_EQ(controller.Stats().closing_packets, 1u);
  session.reset();
}

// A device of the in-process controller that has gone says why with the code the system backends
// give, so that the log never reads "error code:0": closed by the host, or pulled out.
TEST(Session, TheInProcessControllersGoneDeviceGivesTheSystemsCode) {
  auto config = app::SimulatedControllerConfig({});
  ASSERT_TRUE(config.ok()) << config.status().message();
  ManualClock clock;
  app::InProcessController controller(config.value(), 1000, clock);
  const std::unique_ptr<link::HidBackend> backend = controller.MakeBackend();
  for (const bool pulledOut : {true, false}) {
    SCOPED_TRACE(pulledOut ? "pulled out" : "closed");
    controller.Plug();
    const std::shared_ptr<link::HidDevice> device = backend->Open(app::InProcessController::kPath, nullptr);
    ASSERT_TRUE(device);
    if (pulledOut) {
      controller.Unplug();
    } else {
      device->Shutdown();
    }
    uint8_t report[64] = {};
    const int code = pulledOut ? ENODEV : ECANCELED;
    const link::IoResult written = device->Write(report, sizeof report, 1000);
    EXPECT_EQ(written.status, link::IoStatus::Gone);
    EXPECT_EQ(written.error, code);
    const link::IoResult read = device->Read(report, sizeof report, 0);
    EXPECT_EQ(read.status, link::IoStatus::Gone);
    EXPECT_EQ(read.error, code);
  }
}

}  // namespace
}  // namespace veltisp
