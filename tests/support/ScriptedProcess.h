// A child process driven line by line: JSON commands go to its standard
// input, and every line it writes to standard output (JSON events) or
// standard error (log lines) is collected by reader threads, so a test can
// wait for an event or a log line while the child runs on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class ScriptedProcess {
 public:
  ScriptedProcess() = default;
  ~ScriptedProcess();  // kills the child when it still runs
  ScriptedProcess(const ScriptedProcess&) = delete;
  ScriptedProcess& operator=(const ScriptedProcess&) = delete;

  bool start(const std::wstring& command_line);
  // Starts `command_line` through a Unix shell script (`launcher`, a Unix
  // path) that joins the program's standard streams to two loopback
  // connections back to this object: the script gets the two ports and then
  // the command line (see tests/fixtures/e2e/host_side.sh). Wine hands a Unix
  // program no standard handles and no process handle, hence the sockets;
  // the program ends when its input closes (kill, destruction).
  bool start_unix(const std::wstring& launcher, const std::wstring& command_line);
  // One line to the child's standard input.
  bool send(const nlohmann::json& command);
  // The first event (from `from` on) for which `match` holds; an empty
  // object after the deadline. `index`, when given, gets its position.
  nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms = 60000,
                            size_t from = 0, size_t* index = nullptr);
  // The first event whose "event" (or "signal") member equals `name`.
  nlohmann::json wait_for(const std::string& name, int timeout_ms = 60000, size_t from = 0);
  // Whether a standard-error line holding `text` arrives in time.
  bool wait_log(const std::string& text, int timeout_ms = 60000);
  bool has_log(const std::string& text);
  size_t event_count();
  std::vector<nlohmann::json> events();
  std::vector<std::string> logs();
  // The exit code, or -1 when it did not end in time.
  long wait_exit(int timeout_ms);
  void kill();
  bool running() const;
  // Ends the child when it still runs and forgets it, its events and its
  // log, so that start can run the next one.
  void reset();

 private:
  void read_loop(HANDLE pipe, bool events);
  // Once the child has ended, tells both readers they have read all it wrote.
  void end_readers();
  void read_socket_loop(uintptr_t socket, bool events);
  void take_line(std::string line, bool events);

  HANDLE process_ = nullptr;
  bool unix_ = false;         // started by start_unix
  uintptr_t io_socket_ = 0;   // start_unix: the program's input and output (a SOCKET)
  uintptr_t err_socket_ = 0;  // start_unix: its standard error
  std::atomic<bool> io_open_{false};
  HANDLE stdin_write_ = nullptr;
  // This program's own write ends of the child's output pipes, kept from its
  // children. The end of the file never comes while any process holds a write
  // end, and the child's may outlive it: Wine's desktop process, started by
  // the first window of a prefix, inherits the standard handles of the
  // process whose window that was and runs on. After the child has ended,
  // these put a last line in each pipe that ends its reader.
  HANDLE out_wake_ = nullptr;
  HANDLE err_wake_ = nullptr;
  std::thread out_reader_;
  std::thread err_reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;  // under mutex_
  std::vector<std::string> logs_;       // under mutex_
};

}  // namespace kvtest
