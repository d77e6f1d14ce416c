// Stand-in shells for the terminal server tests.
//
// ScriptedRunner: writes scripted output bursts from a thread of its own,
// then reports an exit code (or keeps running); never takes its input, so
// pending input only grows; records sizes and stops in a shared journal.
//
// PipeRunner: a real process (cmd.exe /C ...) with its standard output on a
// pipe, for real output through the server's flow control. Wine does not
// bind standard handles to a pseudo console, so this is how the real cmd.exe
// is exercised.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/term/TermRunner.h"

namespace kvtest {

struct RunnerJournal {
  std::mutex mutex;
  int created = 0;
  int started = 0;
  int stopped = 0;
  bool powershell = false;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // at start, then each resize
};

struct RunnerScript {
  std::vector<std::string> bursts;
  std::optional<uint32_t> exit_code;
  std::string start_error;  // non-empty: start fails with this text
};

class ScriptedRunner final : public kelvaron::TermRunner {
 public:
  ScriptedRunner(RunnerScript script, RunnerJournal* journal);
  ~ScriptedRunner() override;
  bool start(kelvaron::TermStart start, std::string* error) override;
  void stop() override;
  bool resize(uint32_t cols, uint32_t rows) override;
  uint32_t process_id() const override { return 4242; }

 private:
  RunnerScript script_;
  RunnerJournal* journal_;
  kelvaron::TermStart start_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::thread thread_;
};

class PipeRunner final : public kelvaron::TermRunner {
 public:
  explicit PipeRunner(std::wstring command_line);
  ~PipeRunner() override;
  bool start(kelvaron::TermStart start, std::string* error) override;
  void stop() override;
  bool resize(uint32_t, uint32_t) override { return false; }
  uint32_t process_id() const override { return pid_; }

 private:
  std::wstring command_;
  kelvaron::TermStart start_;
  HANDLE read_ = nullptr;
  HANDLE process_ = nullptr;
  uint32_t pid_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace kvtest
