// Handing work to the UI thread.
//
// Every window and all interface state belong to one UI thread. Other threads
// reach it only through post_to_ui, which passes each task to the dispatcher
// that the process shell installs on the UI thread (app/UiDispatcher). The
// dispatcher runs the tasks on the UI thread, one at a time, in the single
// order in which they reached it, so the tasks of one thread keep the order of
// its post_to_ui calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvaron {

using UiTask = std::function<void()>;
using UiDispatcher = std::function<void(UiTask)>;

// Installs the dispatcher of post_to_ui, replacing (and destroying) the one
// before, and records the calling thread as the UI thread, both in one
// critical section. Called by the dispatcher window on the UI thread.
void set_ui_dispatcher(UiDispatcher dispatcher);

// Any thread. Hands the task to the dispatcher, called outside any lock of
// this module. Until a dispatcher is installed every task is dropped, and the
// first drop in the process logs one error line.
void post_to_ui(UiTask task);

// Thread id of the UI thread, 0 until the dispatcher recorded it. Any thread.
uint32_t ui_thread_id();

// Posts tasks that run only while the poster (and so its owner) still exists.
// post may be called from any thread; the poster itself is created and
// destroyed on the UI thread, which is also where the posted tasks read the
// alive flag, so the flag needs no lock.
class UiPoster {
 public:
  UiPoster();
  ~UiPoster();
  UiPoster(const UiPoster&) = delete;
  UiPoster& operator=(const UiPoster&) = delete;

  // The task must have a target. It is dropped unrun when the poster is gone
  // by the time the UI thread comes to it.
  void post(UiTask task) const;

 private:
  std::shared_ptr<bool> alive_;
};

}  // namespace kelvaron
