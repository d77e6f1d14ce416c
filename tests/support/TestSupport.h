// Small helpers shared by the tests: temporary folders, environment overrides,
// child processes and whole-file reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvtest {

// A fresh folder under %TEMP%, deleted with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Makes `count` empty files named `stem`0 to `stem`<count - 1> in `folder`.
// Under Wine the shell makes them: Wine makes a file only after reading the
// whole folder for a name that differs in case alone, so thousands made
// through the Windows API cost seconds of CPU.
bool make_empty_files(const std::wstring& folder, const std::wstring& stem, int count);

// Sets (or with nullopt, removes) an environment variable for its lifetime.
class EnvOverride {
 public:
  EnvOverride(const wchar_t* name, std::optional<std::wstring> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// The process runs under Wine (ntdll has Wine's version export). Only for
// skipping a check whose object Wine does not provide.
bool running_under_wine();

// The folder of the running test executable (fixtures are built beside it).
std::wstring exe_dir();

// Runs a command line and waits; returns the exit code, or nullopt when it
// could not start or did not end within `timeout_ms` (it is then killed).
std::optional<DWORD> run_process(const std::wstring& command_line, DWORD timeout_ms = 60000);

bool file_exists(const std::wstring& path);
std::string read_file(const std::wstring& path);
bool write_file(const std::wstring& path, const std::string& bytes);
// Makes a file of `size` bytes (content unspecified).
bool make_file_of_size(const std::wstring& path, int64_t size);
int64_t file_size(const std::wstring& path);
void remove_tree(const std::wstring& path);

// A symbolic link for the lifetime of the object. Under Wine it is made and
// removed on the Unix side (Wine's CreateSymbolicLinkW reports success and
// makes nothing); on Windows with CreateSymbolicLinkW. Destroy it before the
// folder that holds it: remove_tree would walk into the target.
class Symlink {
 public:
  Symlink(const std::wstring& link, const std::wstring& target, bool is_folder);
  ~Symlink();
  Symlink(const Symlink&) = delete;
  Symlink& operator=(const Symlink&) = delete;
  bool ok() const { return ok_; }

 private:
  std::wstring link_;
  std::wstring unix_link_;  // set when made on the Unix side
  bool is_folder_;
  bool ok_ = false;
};

// CreateProcessW with no security attributes, environment or folder of its
// own, and a log line when it fails. Wine now and then fails a start on a
// loaded machine (ERROR_INTERNAL_ERROR), the program never having run: a
// start that failed for any reason but a missing or unusable program file is
// made again, up to three times in all.
BOOL create_process(wchar_t* command_line, BOOL inherit_handles, STARTUPINFOW* si, PROCESS_INFORMATION* pi);

}  // namespace kvtest
