// The shell behind one host terminal, as TermServer sees it: started with a
// size and two callbacks, fed keyboard input through a bounded queue,
// resized, stopped. ConsoleRunner is the real one (a shell on a pseudo
// console); tests stand in scripted runners.
//
// Threads: start, stop, resize and process_id are called by the terminal's
// owner (the host worker). queue_input may be called from any thread; the
// pending input is guarded by `input_mutex_`, and the runner's own writer
// thread takes it with wait_input. on_output and on_exit are called from the
// runner's threads; on_exit at most once, and never after stop() began.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kTermMaxPendingInput = 1048576;  // keyboard input waiting for the shell

struct TermStart {
  bool powershell = false;
  uint32_t cols = 80;
  uint32_t rows = 25;
  std::function<void(const uint8_t* data, size_t length)> on_output;
  std::function<void(uint32_t exit_code)> on_exit;
};

class TermRunner {
 public:
  virtual ~TermRunner() = default;
  // false with `error` set to the failing step and its Windows error, as in
  // "CreateProcess (2)"; whatever was set up is released again.
  virtual bool start(TermStart start, std::string* error) = 0;
  // Ends the shell and joins every thread of the runner. Idempotent.
  virtual void stop() = 0;
  // false when the console is already closed.
  virtual bool resize(uint32_t cols, uint32_t rows) = 0;
  virtual uint32_t process_id() const = 0;

  // Appends input for the shell and wakes the writer; false (nothing queued)
  // when the pending input would exceed kTermMaxPendingInput.
  bool queue_input(const uint8_t* data, size_t length);
  size_t pending_input() const;

 protected:
  // The writer: waits until input is pending or a stop is asked, then moves
  // all pending input into `out`. false once a stop is asked.
  bool wait_input(std::vector<uint8_t>* out);
  void request_stop();
  bool stopping() const { return stop_flag_.load(); }

 private:
  mutable std::mutex input_mutex_;
  std::condition_variable input_cv_;
  std::vector<uint8_t> pending_;
  std::atomic<bool> stop_flag_{false};
};

}  // namespace kelvaron
