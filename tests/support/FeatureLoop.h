// A stand-in for an engine thread in the session-feature tests: drains one
// link every few milliseconds, hands every message of one type to a handler
// and calls a tick after each pass, until destroyed (which joins it). The
// messages of other types are kept for the test to read.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link/Link.h"

namespace kvtest {

class FeatureLoop {
 public:
  FeatureLoop(kelvaron::Link& link, kelvaron::PacketType type, std::function<void(const kelvaron::Packet&)> handle,
              std::function<void()> tick = nullptr);
  ~FeatureLoop();
  FeatureLoop(const FeatureLoop&) = delete;
  FeatureLoop& operator=(const FeatureLoop&) = delete;

  // Stops and joins the thread (the destructor does the same).
  void stop();
  std::vector<kelvaron::Packet> others();
  // Messages of the handled type seen so far.
  size_t handled() const { return handled_.load(); }

 private:
  kelvaron::Link& link_;
  const uint32_t type_;
  std::function<void(const kelvaron::Packet&)> handle_;
  std::function<void()> tick_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> handled_{0};
  std::mutex mutex_;
  std::vector<kelvaron::Packet> others_;
  std::thread thread_;
};

// Every message of `type` the link receives within `timeout_ms`, until
// `enough` holds for them; other types are dropped.
std::vector<kelvaron::Packet> collect(kelvaron::Link& link, kelvaron::PacketType type,
                                      const std::function<bool(const std::vector<kelvaron::Packet>&)>& enough,
                                      int timeout_ms = 10000);

}  // namespace kvtest
