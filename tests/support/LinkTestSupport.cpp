/*
 * Connects real links over loopback and polls them with a time limit. LinkPair dials the
 * controller on a second thread while the calling one runs serve_one, then starts I/O on both
 * links with the handlers of its two event logs. One mutex in each log guards both the recorded
 * events and the follow-up.
 */
#include "support/LinkTestSupport.h"

#include "support/Loopback.h"

namespace kvtest {

using namespace kelvaron;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // The deadline is looked at only after `done` has said no, so a time-out of 0 still asks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::function<void(LinkEvent)> EventLog::handler() {
  return [this](LinkEvent e) {
    std::function<void(LinkEvent)> next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      // A copy, so that the follow-up runs after the lock is released: it may call count or
      // set_then itself, which would deadlock on this non-recursive mutex.
      next = then;
    }
    if (next) next(e);
  };
}

void EventLog::set_then(std::function<void(LinkEvent)> f) {
  std::lock_guard<std::mutex> lock(mutex);
  then = std::move(f);
}

size_t EventLog::count(LinkEvent e) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<size_t>(std::count(events.begin(), events.end(), e));
}

HostSide::HostSide() {
  winsock_up();
  if (link.listen(0)) port = link.listen_port();
}

int HostSide::serve_one(int timeout_ms) {
  int result = 0;
  wait_until(
      [&] {
        link.accept_one(false);
        result = link.take_pending();
        return result != 0;
      },
      timeout_ms);
  return result;
}

LinkPair::LinkPair(const std::function<void(Link&, Link&)>& before) {
  if (!host.port) return;
  host.link.set_answer_pings(true);
  if (before) before(host.link, controller);
  bool connected = false;
  std::thread dial([&] { connected = controller.connect("127.0.0.1", host.port, nullptr); });
  const int taken = host.serve_one();
  // `connected` belongs to the dialling thread until this join; reading it earlier would be a
  // race.
  dial.join();
  if (taken != 1 || !connected) return;
  host.link.start_io(host_events.handler());
  controller.start_io(controller_events.handler());
  ok = true;
}

LinkPair::~LinkPair() {
  // The event logs are declared after the links and so are destroyed before them. Closing here
  // comes first, while the logs the handlers point into still exist.
  controller.close();
  host.link.close();
}

std::vector<Packet> drain_until(Link& link, const std::function<bool(const std::vector<Packet>&)>& enough,
                                int timeout_ms) {
  std::vector<Packet> all;
  std::vector<Packet> batch;
  wait_until(
      [&] {
        link.drain(&batch);
        for (Packet& m : batch) all.push_back(std::move(m));
        batch.clear();
        return enough(all);
      },
      timeout_ms);
  return all;
}

kelvaron::Packet video_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> data(n);
  // The sum wraps at 256: with seed 250, byte 0 is 250 and byte 1 is 263 - 256 = 7.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
  return kelvaron::make_video(1, false, false, 64, 48, data.data(), data.size());
}

}  // namespace kvtest
