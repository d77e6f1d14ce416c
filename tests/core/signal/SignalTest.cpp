/*
 * Exercises Signal and Connection along both delivery routes: a direct call on the UI thread, and
 * an emission from a worker thread that waits in the UI queue until the message loop is pumped.
 * Tests that take a Path run the same expectations over both routes, mostly through emit(). The
 * fixtures install the UI dispatcher before their first test, which posted deliveries rely on. A
 * slot stays connected only while its Connection lives, so the tests keep those objects in locals
 * or vectors.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/signal/Signal.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

enum class Path { Direct, Posted };

// Counts its live instances, wherever they were copied to.
struct Probe {
  static inline int live = 0;
  Probe() { ++live; }
  // Declaring this constructor suppresses the implicit move constructor, so moves land here too
  // and the count stays exact.
  Probe(const Probe&) { ++live; }
  ~Probe() { --live; }
};

// Counts its copies; moves are free.
struct Counted {
  // Shared by all instances, so a test sets it to zero right before the emission it measures.
  static inline int copies = 0;
  Counted() = default;
  Counted(const Counted&) { ++copies; }
  Counted(Counted&&) noexcept {}
  Counted& operator=(const Counted&) = default;
};

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::Direct ? "Direct" : "Posted";
}

// Emits once, on the UI thread itself or from a worker thread; a posted
// emission is then run by pumping the UI thread's message loop.
template <typename... Args>
void emit(Path path, const Signal<Args...>& signal, Args... args) {
  if (path == Path::Direct) {
    signal.notify(std::move(args)...);
    return;
  }
  // Joining first puts the emission in the queue before the pump starts, and keeps args alive
  // while the worker uses them by reference.
  std::thread([&] { signal.notify(std::move(args)...); }).join();
  // A failed ASSERT returns from emit() only; the calling test goes on to its own checks.
  ASSERT_TRUE(kvtest::drain_ui());
}

class SignalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
};

// A separate fixture, since googletest does not allow TEST_F and TEST_P in one suite.
class SignalPathTest : public ::testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, SignalPathTest, ::testing::Values(Path::Direct, Path::Posted), path_name);

TEST_F(SignalTest, OnTheUiThreadEverySlotRunsInOrderBeforeNotifyReturns) {
  Signal<int> signal;
  std::vector<std::string> calls;
  std::vector<Connection> connections;
  for (const char* name : {"a", "b", "c"}) {
    // The Connection is stored because dropping it would disconnect the slot at once.
    connections.push_back(signal.connect([&calls, name](int v) { calls.push_back(name + std::to_string(v)); }));
  }
  signal.notify(7);
  EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7", "c7"}));
}

// The two kinds of change differ. A slot disconnected during a delivery is skipped in that same
// delivery, so b never runs, while a slot connected during it waits for the next emission. Hence
// a, c first and then a, c, late.
TEST_P(SignalPathTest, ChangesToTheSlotListDuringADeliveryTakeEffectFromTheNextOne) {
  Signal<> signal;
  std::vector<std::string> calls;
  Connection b;
  Connection late;
  bool late_connected = false;
  Connection a = signal.connect([&] {
    calls.push_back("a");
    b.disconnect();
    // Without the flag the second delivery would connect a new slot and, by assigning to late,
    // drop the one about to be called.
    if (!late_connected) late = signal.connect([&] { calls.push_back("late"); });
    late_connected = true;
  });
  b = signal.connect([&] { calls.push_back("b"); });
  Connection c = signal.connect([&] { calls.push_back("c"); });

  emit(GetParam(), signal);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
  calls.clear();
  emit(GetParam(), signal);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c", "late"}));
}

TEST_P(SignalPathTest, EachSlotGetsItsOwnCopyOfTheArguments) {
  Signal<std::wstring, std::vector<std::string>> signal;
  std::vector<std::wstring> texts;
  std::vector<size_t> sizes;
  auto slot = [&](std::wstring text, std::vector<std::string> list) {
    texts.push_back(text);
    sizes.push_back(list.size());
    text += L" changed";  // a slot may consume or change what it was given
    list.clear();
  };
  Connection first = signal.connect(slot);
  Connection second = signal.connect(slot);
  // The text is too long for the string's internal buffer, so if the first slot had been given the
  // original by move, the second would see it empty.
  emit(GetParam(), signal, std::wstring(L"\u72B6\u6001 text long enough to live on the heap"),
       std::vector<std::string>{"x", "y"});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], L"\u72B6\u6001 text long enough to live on the heap");
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2}));
}

// A window that closes itself from its own event destroys the Signal whose
// delivery is still running; the slot list must stay alive until it ends.
TEST_P(SignalPathTest, ASlotMayDestroyTheSignalThatIsCallingIt) {
  struct Window {
    Signal<int> closed;
  };
  auto window = std::make_unique<Window>();
  // Taken beforehand because window is null once the first slot has run.
  const Signal<int>* signal = &window->closed;
  std::vector<std::string> calls;
  int live_before = -1;
  int live_after = -1;
  std::vector<Connection> connections;
  connections.push_back(window->closed.connect([&](int) {
    calls.push_back("close");
    live_before = Probe::live;
    // Destroys the Signal inside its own notify. The second slot still has to run, unlike one that
    // was disconnected.
    window.reset();
    live_after = Probe::live;
  }));
  // The probe lives in this slot's closure, so freeing the slot list early would lower the live
  // count between the two readings in the first slot.
  connections.push_back(window->closed.connect([&, probe = Probe()](int v) { calls.push_back("after " + std::to_string(v)); }));

  if (GetParam() == Path::Direct) {
    signal->notify(5);
  } else {
    std::thread([&] { signal->notify(5); }).join();
    ASSERT_TRUE(kvtest::drain_ui());
  }
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(live_after, live_before) << "the slot list was freed while its delivery ran";
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "after 5"}));
  // Zero while the Connections still exist shows that they do not keep a slot alive by themselves.
  EXPECT_EQ(Probe::live, 0);
  connections.clear();  // disconnecting from a Signal that is gone does nothing
}

TEST_F(SignalTest, WorkerEmissionsArriveLaterOnTheUiThreadInOrder) {
  Signal<uint32_t> signal;
  std::vector<uint32_t> values;
  std::vector<DWORD> threads;
  Connection c = signal.connect([&](uint32_t v) {
    values.push_back(v);
    threads.push_back(GetCurrentThreadId());
  });
  std::thread([&] {
    for (uint32_t i = 1; i <= 200; ++i) signal.notify(i);
  }).join();
  // The UI thread has not run its loop yet, so nothing can have arrived.
  EXPECT_TRUE(values.empty());
  ASSERT_TRUE(kvtest::drain_ui());
  ASSERT_EQ(values.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(values[i], i + 1);
  for (DWORD t : threads) EXPECT_EQ(t, GetCurrentThreadId());
}

// The slot list is read when the queued emission runs, not when it is posted: b is gone by then
// and c has joined, so a and c are called.
TEST_F(SignalTest, PostedEmissionReachesTheSlotsConnectedWhenItRuns) {
  Signal<int> signal;
  std::vector<std::string> calls;
  Connection a = signal.connect([&](int) { calls.push_back("a"); });
  Connection b = signal.connect([&](int) { calls.push_back("b"); });
  std::thread([&] { signal.notify(1); }).join();
  b.disconnect();
  Connection c = signal.connect([&](int) { calls.push_back("c"); });
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

// Queued emissions must not keep the Signal alive or reach into it after it is destroyed; all five
// are discarded when the queue runs.
TEST_F(SignalTest, EmissionsWhoseSignalIsGoneAreDropped) {
  auto signal = std::make_unique<Signal<std::string>>();
  int calls = 0;
  Connection c = signal->connect([&](std::string) { ++calls; });
  std::thread([&] {
    for (int i = 0; i < 5; ++i) signal->notify("queued");
  }).join();
  signal.reset();
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(calls, 0);
  // Disconnecting after the Signal has gone must be harmless.
  c.disconnect();
}

TEST_F(SignalTest, ConnectionsDisconnectWhenDestroyedAndSurviveMoves) {
  Signal<int> signal;
  std::vector<int> a_calls;
  std::vector<int> b_calls;
  std::vector<Connection> kept;
  {
    Connection a = signal.connect([&](int v) { a_calls.push_back(v); });
    // The move hands over the slot, so it outlives the scope of a and receives 2 as well as 1.
    kept.push_back(std::move(a));
    a.disconnect();  // the moved-from one is empty: no effect on the slot
  }
  {
    Connection b = signal.connect([&](int v) { b_calls.push_back(v); });
    signal.notify(1);
  }
  signal.notify(2);
  EXPECT_EQ(a_calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(b_calls, (std::vector<int>{1}));

  // Assigning over an armed Connection lets its old slot go.
  kept[0] = signal.connect([&](int v) { b_calls.push_back(v); });
  // The old slot would have added 3 to a_calls; only its replacement runs.
  signal.notify(3);
  EXPECT_EQ(a_calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(b_calls, (std::vector<int>{1, 3}));

  kept[0].disconnect();
  // A second disconnect on the same Connection has no effect.
  kept[0].disconnect();
  signal.notify(4);
  EXPECT_EQ(b_calls, (std::vector<int>{1, 3}));

  // A slot disconnected and connected again goes to the end of the order.
  std::vector<std::string> order;
  Connection x = signal.connect([&](int) { order.push_back("x"); });
  Connection y = signal.connect([&](int) { order.push_back("y"); });
  x.disconnect();
  x = signal.connect([&](int) { order.push_back("x"); });
  signal.notify(5);
  EXPECT_EQ(order, (std::vector<std::string>{"y", "x"}));
}

// Posting must move the argument all the way into the queue, giving 0 copies before the pump.
// Delivery then makes exactly one copy for each of the two slots.
TEST_F(SignalTest, WorkerArgumentsAreMovedUntilEachSlotGetsItsCopy) {
  Signal<Counted> signal;
  int calls = 0;
  Connection a = signal.connect([&](Counted) { ++calls; });
  Connection b = signal.connect([&](Counted) { ++calls; });
  Counted::copies = 0;
  std::thread([&] { signal.notify(Counted()); }).join();
  EXPECT_EQ(Counted::copies, 0);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Counted::copies, 2);
}

TEST_F(SignalTest, ManyThreadsEmittingAtOnceLoseAndReorderNothing) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kEach = 3000;
  Signal<uint32_t, uint32_t> signal;
  // No lock is needed for this or total, because the slot runs on the UI thread alone.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  size_t total = 0;
  Connection c = signal.connect([&](uint32_t thread, uint32_t seq) {
    seen[thread].push_back(seq);
    ++total;
  });
  // Holds the workers back until all are created, so that their emissions really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value, since it changes while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t i = 0; i < kEach; ++i) signal.notify(t, i);
    });
  }
  go = true;
  // Deliver while the workers are still emitting, as a real UI thread would.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return total == kThreads * kEach; }));
  for (std::thread& t : threads) t.join();
  // By now 8 * 3000 = 24000 calls have arrived; another drain would expose any delivered twice.
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(total, kThreads * kEach);
  for (uint32_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), kEach) << "thread " << t;
    // Order is promised within one thread only, so each sequence is checked by itself and the
    // interleaving is left open.
    for (uint32_t i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
