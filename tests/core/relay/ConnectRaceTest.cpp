// The race between the direct lookup and the relay route, with routes the
// tests script: which result wins, when the relay route starts, cancelling,
// and what becomes of a relay socket nobody took in time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/relay/ConnectRace.h"
#include "core/net/Net.h"
#include "support/NetTestSupport.h"
#include "support/FakeRelay.h"
#include "support/Loopback.h"

using namespace kelvaron;

namespace {

// A gate a route waits at until the test opens it or the route is stopped.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  // True when opened, false when the stop flag ended the wait.
  bool wait(const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!open) {
      if (stop->load()) return false;
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Relay routes hand out one end of a real connection; the test keeps the
// other end to see whether the route's socket was closed.
struct RelayEnds {
  std::mutex mutex;
  std::vector<SOCKET> far_ends;
  std::atomic<int> calls{0};
  SOCKET make() {
    kvtest::LoopbackListener listener;
    SOCKET near_end = kvtest::connect_loopback(listener.port());
    SOCKET far_end = listener.accept_one();
    std::lock_guard<std::mutex> lock(mutex);
    far_ends.push_back(far_end);
    return near_end;
  }
  // Whether the route's socket for call `i` has been closed.
  bool closed(size_t i) {
    SOCKET far_end = 0;
    kvtest::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (i < far_ends.size()) far_end = far_ends[i];
      return far_end != 0;
    });
    if (far_end == 0) return false;
    char c;
    return wait_readable(far_end, 5000) == 1 && recv(far_end, &c, 1, 0) <= 0;
  }
  ~RelayEnds() {
    for (SOCKET s : far_ends) close_socket(s);
  }
};

ConnectRace::DirectLookup direct_ok(uint16_t port) {
  return [port](Endpoint* endpoint, ResolveError*, const std::atomic<bool>*) {
    endpoint->host = "192.168.1.20";
    endpoint->port = port;
    return true;
  };
}

ConnectRace::DirectLookup direct_fails() {
  return [](Endpoint*, ResolveError* error, const std::atomic<bool>*) {
    *error = ResolveError::NotFound;
    return false;
  };
}

ConnectRace::DirectLookup direct_waits(Gate* gate, std::atomic<bool>* stopped) {
  return [gate, stopped](Endpoint* endpoint, ResolveError* error, const std::atomic<bool>* stop) {
    if (!gate->wait(stop)) {
      stopped->store(true);
      *error = ResolveError::Cancelled;
      return false;
    }
    endpoint->port = 1;
    return true;
  };
}

ConnectRace::RelayRoute relay_gives(RelayEnds* ends, Gate* gate = nullptr, std::atomic<bool>* stopped = nullptr) {
  return [ends, gate, stopped](ResolveError* error, const std::atomic<bool>* stop, RelayPairing* pairing) -> SOCKET {
    ends->calls.fetch_add(1);
    if (gate && !gate->wait(stop)) {
      if (stopped) stopped->store(true);
      *error = ResolveError::Cancelled;
      return 0;
    }
    pairing->relay = "relay.test:7443";
    pairing->claim = std::string(64, 'c');
    return ends->make();
  };
}

// A clock the test moves by hand; it counts how often the race looked at it.
struct TestClock {
  std::atomic<int64_t> now{5000};
  std::atomic<int> reads{0};
  std::function<int64_t()> function() {
    return [this] {
      reads.fetch_add(1);
      return now.load();
    };
  }
};

TEST(ConnectRace, DirectAnswerWithinTheHeadStartWinsAndTheRelayNeverStarts) {
  RelayEnds ends;
  TestClock clock;  // stands still: the head start never runs out
  ConnectRace race(direct_ok(19000), relay_gives(&ends));
  race.clock = clock.function();
  bool relay_started = false;
  const RaceResult r = race.run(kConnectHeadStartMs, nullptr, [&] { relay_started = true; });
  EXPECT_EQ(r.kind, 1u);
  EXPECT_EQ(r.endpoint.host, "192.168.1.20");
  EXPECT_EQ(r.endpoint.port, 19000);
  EXPECT_TRUE(r.direct_done);
  EXPECT_FALSE(r.relay_started);
  EXPECT_FALSE(relay_started);
  EXPECT_EQ(ends.calls.load(), 0);
}

TEST(ConnectRace, DirectFailureStartsTheRelayWithoutWaitingForTheHeadStart) {
  RelayEnds ends;
  ConnectRace race(direct_fails(), relay_gives(&ends));
  int starts = 0;
  // An hour of head start: only the direct failure can start the relay.
  const RaceResult r = race.run(3600000, nullptr, [&] { ++starts; });
  EXPECT_EQ(r.kind, 2u);
  EXPECT_NE(r.socket, 0u);
  EXPECT_EQ(r.pairing.relay, "relay.test:7443");
  EXPECT_EQ(r.direct_error, static_cast<int32_t>(ResolveError::NotFound));
  EXPECT_TRUE(r.relay_started);
  EXPECT_EQ(starts, 1);
  close_socket(r.socket);
}

TEST(ConnectRace, TheRelayStartsOnlyOnceTheHeadStartHasRunOut) {
  RelayEnds ends;
  Gate direct_gate;
  std::atomic<bool> direct_stopped{false};
  TestClock clock;
  ConnectRace race(direct_waits(&direct_gate, &direct_stopped), relay_gives(&ends));
  race.clock = clock.function();
  std::atomic<int> starts{0};
  auto result = std::async(std::launch::async, [&] { return race.run(kConnectHeadStartMs, nullptr, [&] { ++starts; }); });
  // Ends the race on any way out, before `result` waits for it.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.release(); }
  } open_on_exit{direct_gate};
  // The race takes its deadline from its first look at the clock. A
  // millisecond short of it, while the race keeps looking, the relay route
  // stays unstarted.
  ASSERT_TRUE(kvtest::eventually([&] { return clock.reads.load() >= 1; }));
  clock.now = 5000 + kConnectHeadStartMs - 1;
  const int reads = clock.reads.load();
  ASSERT_TRUE(kvtest::eventually([&] { return clock.reads.load() >= reads + 5; }));
  EXPECT_EQ(ends.calls.load(), 0);
  EXPECT_EQ(starts.load(), 0);

  clock.now = 5000 + kConnectHeadStartMs;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const RaceResult r = result.get();
  EXPECT_EQ(r.kind, 2u);
  EXPECT_TRUE(r.relay_started);
  EXPECT_EQ(starts.load(), 1);
  close_socket(r.socket);
  EXPECT_TRUE(kvtest::eventually([&] { return direct_stopped.load(); }));
}

TEST(ConnectRace, SlowDirectLookupLetsTheRelayStartAfterTheHeadStart) {
  RelayEnds ends;
  Gate direct_gate;
  std::atomic<bool> direct_stopped{false};
  ConnectRace race(direct_waits(&direct_gate, &direct_stopped), relay_gives(&ends));
  const RaceResult r = race.run(0, nullptr, nullptr);
  EXPECT_EQ(r.kind, 2u);
  EXPECT_FALSE(r.direct_done);
  close_socket(r.socket);
  // A relay result stops the direct lookup.
  EXPECT_TRUE(kvtest::eventually([&] { return direct_stopped.load(); }));
}

TEST(ConnectRace, NothingWhenBothRoutesFail) {
  ConnectRace race(direct_fails(), [](ResolveError* error, const std::atomic<bool>*, RelayPairing*) -> SOCKET {
    *error = ResolveError::PeerOffline;
    return 0;
  });
  const RaceResult r = race.run(kConnectHeadStartMs, nullptr, nullptr);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.relay_error, static_cast<int32_t>(ResolveError::PeerOffline));
  EXPECT_EQ(r.direct_error, static_cast<int32_t>(ResolveError::NotFound));
}

TEST(ConnectRace, CancelEndsTheWaitAndStopsBothRoutes) {
  RelayEnds ends;
  Gate direct_gate, relay_gate;
  std::atomic<bool> direct_stopped{false}, relay_stopped{false};
  ConnectRace race(direct_waits(&direct_gate, &direct_stopped), relay_gives(&ends, &relay_gate, &relay_stopped));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    kvtest::eventually([&] { return ends.calls.load() == 1; });
    cancel.store(true);
  });
  const RaceResult r = race.run(0, &cancel, nullptr);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_TRUE(kvtest::eventually([&] { return direct_stopped.load() && relay_stopped.load(); }));
}

TEST(ConnectRace, AfterADirectResultTheRelaySocketCanStillBeTaken) {
  RelayEnds ends;
  Gate relay_gate;
  TestClock clock;  // the relay route starts only when the test takes it
  ConnectRace race(direct_ok(19000), relay_gives(&ends, &relay_gate));
  race.clock = clock.function();
  ASSERT_EQ(race.run(kConnectHeadStartMs, nullptr, nullptr).kind, 1u);
  int starts = 0;
  relay_gate.release();
  ResolveError error = ResolveError::RelayBusy;
  RelayPairing pairing;
  const SOCKET s = race.wait_relay(nullptr, &error, &pairing, [&] { ++starts; });
  EXPECT_NE(s, 0u);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(error, ResolveError::None);
  EXPECT_EQ(pairing.claim, std::string(64, 'c'));
  close_socket(s);

  ConnectRace failing(direct_ok(19000), [](ResolveError* e, const std::atomic<bool>*, RelayPairing*) -> SOCKET {
    *e = ResolveError::RelayBusy;
    return 0;
  });
  failing.clock = clock.function();
  ASSERT_EQ(failing.run(kConnectHeadStartMs, nullptr, nullptr).kind, 1u);
  EXPECT_EQ(failing.wait_relay(nullptr, &error, nullptr, nullptr), 0u);
  EXPECT_EQ(error, ResolveError::RelayBusy);
}

// Direct wins while the relay route, started when the head start ran out,
// is still pairing; the test then lets the relay route finish.
struct DirectWinsFirst {
  RelayEnds ends;
  Gate direct_gate, relay_gate;
  std::atomic<bool> never{false};
  std::atomic<int> clock_calls{0};
  std::atomic<int64_t> now{5000};
  std::atomic<bool> direct_stopped{false};
  ConnectRace race;
  RaceResult result;

  DirectWinsFirst()
      : race(direct_waits(&direct_gate, &direct_stopped),
             // The route may finish after being told to stop, as a pairing
             // whose "GO" was already on its way does.
             [this](ResolveError*, const std::atomic<bool>*, RelayPairing* pairing) -> SOCKET {
               ends.calls.fetch_add(1);
               relay_gate.wait(&never);
               pairing->relay = "relay.test:7443";
               return ends.make();
             }) {
    race.clock = [this] {
      clock_calls.fetch_add(1);
      return now.load();
    };
    std::thread opener([this] {
      kvtest::eventually([this] { return ends.calls.load() == 1; });
      direct_gate.release();
    });
    result = race.run(0, nullptr, nullptr);
    opener.join();
    calls_after_run = clock_calls.load();
  }
  ~DirectWinsFirst() { relay_gate.release(); }
  // Lets the relay route finish and waits until its socket is stored (which
  // reads the clock).
  void relay_finishes() {
    relay_gate.release();
    kvtest::eventually([this] { return clock_calls.load() > calls_after_run; });
  }
  int calls_after_run = 0;
};

TEST(ConnectRace, RelaySocketThatWaitedTooLongIsPairedAgain) {
  DirectWinsFirst f;
  ASSERT_EQ(f.result.kind, 1u);
  EXPECT_TRUE(f.result.relay_started);
  f.relay_finishes();
  // The direct connect took longer than the host waits on a joined socket.
  f.now.store(5000 + kRelaySocketFreshMs + 1);
  kvtest::LogCapture log;
  int starts = 0;
  ResolveError error = ResolveError::RelayBusy;
  const SOCKET s = f.race.wait_relay(nullptr, &error, nullptr, [&] { ++starts; });
  ASSERT_NE(s, 0u);
  EXPECT_EQ(error, ResolveError::None);
  EXPECT_EQ(f.ends.calls.load(), 2);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(f.ends.closed(0));
  EXPECT_TRUE(kvtest::logged(log, "relay: the paired connection waited " +
                                      std::to_string(kRelaySocketFreshMs + 1) + " ms, pairing again"));
  close_socket(s);
}

TEST(ConnectRace, FreshRelaySocketIsHandedOnAsItIs) {
  DirectWinsFirst f;
  f.relay_finishes();
  f.now.store(5000 + kRelaySocketFreshMs);
  const SOCKET s = f.race.wait_relay(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(f.ends.calls.load(), 1);
  close_socket(s);
}

TEST(ConnectRace, DroppedRelayRouteClosesWhatItHoldsAndWhatComesLater) {
  {
    DirectWinsFirst f;
    f.relay_finishes();
    f.race.drop_relay();
    EXPECT_TRUE(f.ends.closed(0));
    ResolveError error = ResolveError::None;
    EXPECT_EQ(f.race.wait_relay(nullptr, &error, nullptr, nullptr), 0u);
    EXPECT_EQ(error, ResolveError::Cancelled);
  }
  {
    DirectWinsFirst f;
    f.race.drop_relay();
    f.relay_gate.release();
    EXPECT_TRUE(f.ends.closed(0));
  }
}

TEST(ConnectRace, DestroyingTheRaceClosesAnUntakenRelaySocket) {
  std::vector<SOCKET> closed_by_closer;
  {
    DirectWinsFirst f;
    f.relay_finishes();
    f.race.socket_closer = [&](SOCKET s) {
      closed_by_closer.push_back(s);
      close_socket(s);
    };
  }
  EXPECT_EQ(closed_by_closer.size(), 1u);
}

}  // namespace
