/*
 * Runs one worker that compares the wanted state with the applied one and changes the wallpaper
 * when they differ.
 */
#include "host/wallpaper/WallpaperHider.h"

#include "core/base/Log.h"

namespace kelvaron {

WallpaperHider::WallpaperHider(WallpaperPlace place) : place_(std::move(place)) {
  worker_ = std::thread([this] { run(); });
}

WallpaperHider::~WallpaperHider() { stop(); }

void WallpaperHider::set_wanted(bool hidden) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = hidden;
  }
  wake_.notify_all();
}

void WallpaperHider::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (wanted_ != applied_) {
      const bool want = wanted_;
      // Unlocked during the slow change so set_wanted does not block. A wake-up sent meanwhile is
      // not lost, because the loop checks both flags again before waiting.
      lock.unlock();
      apply_wallpaper(want, place_);
      lock.lock();
      applied_ = want;
      continue;
    }
    wake_.wait(lock);
  }
}

void WallpaperHider::stop() {
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("wallpaper hider stopped from its own worker");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
  bool applied;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    applied = applied_;
    applied_ = false;
  }
  // The worker has been joined, so this cannot overlap with its own changes.
  if (applied) apply_wallpaper(false, place_);
}

}  // namespace kelvaron
