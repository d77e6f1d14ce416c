/*
 * Pumps a link for tests, either on a thread of its own that sorts packets between a handler and a
 * kept list, or in collect() on the calling thread. Draining takes packets off the link, so two
 * readers of one link would split them.
 */
#include "support/FeatureLoop.h"

#include "support/LinkTestSupport.h"

namespace kvtest {

using namespace kelvaron;

FeatureLoop::FeatureLoop(Link& link, PacketType type, std::function<void(const Packet&)> handle,
                         std::function<void()> tick)
    : link_(link), type_(static_cast<uint32_t>(type)), handle_(std::move(handle)), tick_(std::move(tick)) {
  thread_ = std::thread([this] {
    std::vector<Packet> batch;
    while (!stop_) {
      link_.drain(&batch);
      for (Packet& p : batch) {
        if (p.type == type_) {
          handle_(p);
          // Counted after the handler returns, so a count of 3 means that three calls have
          // finished. The handler runs without the mutex and may call others().
          ++handled_;
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          others_.push_back(std::move(p));
        }
      }
      batch.clear();
      if (tick_) tick_();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

FeatureLoop::~FeatureLoop() { stop(); }

void FeatureLoop::stop() {
  stop_ = true;
  // A second stop() finds nothing to join. The handler and the tick must not call it, as the
  // thread would join itself.
  if (thread_.joinable()) thread_.join();
}

std::vector<Packet> FeatureLoop::others() {
  std::lock_guard<std::mutex> lock(mutex_);
  return others_;
}

std::vector<Packet> collect(Link& link, PacketType type, const std::function<bool(const std::vector<Packet>&)>& enough,
                            int timeout_ms) {
  std::vector<Packet> all;
  std::vector<Packet> batch;
  wait_until(
      [&] {
        link.drain(&batch);
        for (Packet& p : batch) {
          if (p.type == static_cast<uint32_t>(type)) all.push_back(std::move(p));
        }
        batch.clear();
        return enough(all);
      },
      timeout_ms);
  // After a time-out this holds whatever came, so the caller has to check it.
  return all;
}

}  // namespace kvtest
