// The service's own updater: checks the server for a newer version on the
// "stable" channel, downloads and verifies it on a worker thread, waits for a
// moment when no interface process reports a busy session (at most a day),
// then hands over to the downloaded program (--apply-service-update), which
// replaces the installed file and restarts the service.
//
// tick runs on the service main thread only; the worker runs check and
// download and shares only the result block, under its mutex. The block is
// owned jointly, so that a worker still blocked in a request when the updater
// goes (WinHTTP under Wine lets a cancelled call run on to its timeout) is
// left to finish on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/api/UpdateClient.h"

namespace kelvaron {

constexpr int64_t kServiceUpdateFirstCheckMs = 120000;
constexpr int64_t kServiceUpdateRetryMs = 1800000;
constexpr int64_t kServiceUpdateIdleMs = 21600000;
constexpr int64_t kServiceUpdateBusyLimitMs = 86400000;
constexpr char kServiceUpdateChannel[] = "stable";

struct ServiceUpdateHooks {
  std::function<UpdateCheck(UpdateInfo* info)> check;
  std::function<bool(const UpdateInfo& info, std::wstring* path)> download;
  std::function<bool()> busy;
  std::function<bool(const std::wstring& path, const UpdateInfo& info)> launch;
  // Runs the worker; empty: the updater starts its own thread.
  std::function<void(std::function<void()> work)> spawn;
  std::function<void()> cancel;
};

ServiceUpdateHooks make_service_update_hooks();

// "Global\KelvaronBusy", with "-<profile>" for a named profile.
std::wstring service_busy_event(const std::wstring& profile);

// The interface side of the busy marker: while a session is busy the event
// of the profile's name exists, so that a pending service update waits.
class BusyMarker {
 public:
  explicit BusyMarker(std::wstring profile) : profile_(std::move(profile)) {}
  ~BusyMarker() { set_busy(false); }
  BusyMarker(const BusyMarker&) = delete;
  BusyMarker& operator=(const BusyMarker&) = delete;

  void set_busy(bool busy);
  bool held() const { return event_ != nullptr; }

 private:
  std::wstring profile_;
  void* event_ = nullptr;
};

class ServiceUpdater {
 public:
  enum class State { Idle = 0, Checking = 1, Ready = 2, HandedOver = 3 };

  explicit ServiceUpdater(ServiceUpdateHooks hooks);
  // Cancels a running check or download and lets its worker finish alone.
  ~ServiceUpdater();
  ServiceUpdater(const ServiceUpdater&) = delete;
  ServiceUpdater& operator=(const ServiceUpdater&) = delete;

  void tick(int64_t now);

  State state() const { return state_; }
  int64_t next_check_ms() const { return next_check_ms_; }

 private:
  void start_worker();
  void collect(int64_t now);
  void hand_over(int64_t now);

  ServiceUpdateHooks hooks_;
  State state_ = State::Idle;
  int64_t next_check_ms_ = -1;
  int64_t ready_since_ms_ = 0;
  UpdateInfo info_;
  std::wstring path_;
  std::thread worker_;

  struct Result {
    std::mutex mutex;  // guards the members below
    UpdateInfo info;
    std::wstring path;
    bool done = false;
    bool ready = false;
    bool retry_soon = false;
  };
  std::shared_ptr<Result> result_ = std::make_shared<Result>();
};

}  // namespace kelvaron
