// The worker that applies the latest wanted wallpaper state (hidden while the
// host serves a controller or a guest); changes that come while it is busy
// are coalesced. The owner (the main window) sets the wanted state from the UI
// thread; the wallpaper itself is changed only on the worker, and after it has
// ended, by stop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/wallpaper/Wallpaper.h"

namespace kelvaron {

class WallpaperHider {
 public:
  explicit WallpaperHider(WallpaperPlace place = {});
  ~WallpaperHider();  // stops
  WallpaperHider(const WallpaperHider&) = delete;
  WallpaperHider& operator=(const WallpaperHider&) = delete;

  // Any thread but the worker.
  void set_wanted(bool hidden);
  // Ends the worker and puts the wallpaper back when it was hidden. Not from
  // the worker itself.
  void stop();

 private:
  void run();

  WallpaperPlace place_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;  // under mutex_
  bool stop_ = false;    // under mutex_
  bool applied_ = false; // under mutex_
  std::thread worker_;
};

}  // namespace kelvaron
