/*
 * Gives tests real files, links, environment values and child processes, and takes them away
 * again. The objects that own something release it in their destructors; a temporary folder goes
 * through remove_tree, which hands links to remove_link so that deletion stays inside the tree.
 * When unix_path_of yields a path, links and large batches of files are made by Linux programs,
 * and wait_for_existence polls for the result. An empty Unix path selects the plain Windows route,
 * so the same calls serve both systems. Failures come back as return values, not exceptions.
 */
#include "support/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "support/LinuxProgram.h"

namespace kvtest {
namespace {

// Wine's own export that maps a DOS path to its Unix path (absent on Windows).
std::wstring unix_path_of(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* unix_path = to_unix(path.c_str());
  if (!unix_path) return {};
  // The length -1 makes the count include the ending null: a path of 10 characters gives n = 11
  // and a string of 10, and the second call writes its null onto the string's own terminator.
  const int n = MultiByteToWideChar(CP_UTF8, 0, unix_path, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, unix_path, -1, out.data(), n);
  // Wine allocates the path on the process heap and leaves it to the caller, so it must go back
  // through HeapFree and not free().
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

// Polls until the path's presence equals `exists`, so one loop serves both making and removing.
// The default 500 tries wait about 5 seconds. Any failure to read the attributes counts as absent.
bool wait_for_existence(const std::wstring& path, bool exists, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == exists) return true;
    Sleep(10);
  }
  return false;
}

// Removes a link itself. Under Wine deleting through the Windows API removes
// the target of a link to a folder, so the link goes from the Unix side.
void remove_link(const std::wstring& link, bool is_folder) {
  const std::wstring unix_link = unix_path_of(link);
  if (!unix_link.empty()) {
    start_linux_program(L"/bin/rm -f \"" + unix_link + L"\"");
    // rm runs on its own, and the caller goes on to remove the parent folder, which fails while
    // the link is still in it.
    wait_for_existence(link, false);
  } else if (is_folder) {
    // A link to a folder is itself a directory entry: RemoveDirectoryW takes away the link and
    // leaves the target, while DeleteFileW would refuse it.
    RemoveDirectoryW(link.c_str());
  } else {
    DeleteFileW(link.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  std::wstring base(temp, n);
  // GetTempPathW ends its result with a backslash, and the name below brings its own.
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  for (;;) {
    // The process id separates test programs running side by side, the counter separates folders
    // within one. A name already taken makes CreateDirectoryW fail, and the next round tries a new
    // counter value.
    path_ = base + L"\\kvtest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    if (CreateDirectoryW(path_.c_str(), nullptr)) break;
  }
}

TempDir::~TempDir() { remove_tree(path_); }

bool make_empty_files(const std::wstring& folder, const std::wstring& stem, int count) {
  if (count <= 0) return true;
  // The names go into single quotes inside a double-quoted command line, where these characters
  // would end a quote or be expanded. Names that hold one take the Windows route below.
  const auto plain = [](const std::wstring& text) { return text.find_first_of(L"'\"\\$`") == std::wstring::npos; };
  const std::wstring unix_folder = unix_path_of(folder);
  if (!unix_folder.empty() && plain(unix_folder) && plain(stem)) {
    // The shell makes them in order, so the last one's arrival says it is done.
    const std::wstring script = L"cd '" + unix_folder + L"' && i=0; while [ $i -lt " + std::to_wstring(count) +
                                L" ]; do : > '" + stem + L"'$i; i=$((i + 1)); done";
    // For count = 3 the script makes stem0, stem1 and stem2, and the wait is for stem2. 6000 tries
    // allow about a minute.
    return start_linux_program(L"/bin/sh -c \"" + script + L"\"") &&
           wait_for_existence(folder + L"\\" + stem + std::to_wstring(count - 1), true, 6000);
  }
  for (int i = 0; i < count; ++i) {
    // CREATE_NEW refuses a name that exists, so a clash returns false and leaves the files made so
    // far.
    HANDLE f = CreateFileW((folder + L"\\" + stem + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    CloseHandle(f);
  }
  return true;
}

// Works depth first, because RemoveDirectoryW takes only an empty folder. Failed deletions are not
// reported, so a file that is still held open leaves its parent folders in place.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      // This test has to precede the one for folders: a link to a folder carries both attributes
      // and would otherwise be walked into.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: never walk into it or delete through it.
        remove_link(child, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        // DeleteFileW refuses a read-only file, so its attributes are reset first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

EnvOverride::EnvOverride(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
  // The size includes the ending null, so a variable set to an empty text gives 1 and is kept as
  // an empty string. 0 means unset: old_ stays nullopt, and the destructor removes the variable
  // again.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size > 0) {
    std::wstring v(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, v.data(), size);
    v.resize(n);
    old_ = v;
  }
  SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

// Overrides of the same name must end in reverse order, as nested scopes do, or an older one's
// value comes back too late.
EnvOverride::~EnvOverride() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring exe_dir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

BOOL create_process(wchar_t* command_line, BOOL inherit_handles, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, command_line, nullptr, nullptr, inherit_handles, 0, nullptr, nullptr, si, pi)) return TRUE;
    const DWORD error = GetLastError();
    // A program that is missing or no program stays so.
    const bool lasting = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                         error == ERROR_ACCESS_DENIED || error == ERROR_BAD_EXE_FORMAT;
    // Attempts 1 and 2 log and sleep, attempt 3 logs and returns, so a start that keeps failing
    // adds 400 ms of waiting.
    const bool again = !lasting && attempt < 3;
    fprintf(stderr, "%sCreateProcess failed (%lu)%s: %ls\n", again ? "kelvaron-retry: " : "", error,
            again ? ", starting again" : "", command_line);
    if (lasting || attempt == 3) {
      // Logging can change the thread's last error, so the saved code is put back for the caller.
      SetLastError(error);
      return FALSE;
    }
    Sleep(200);
  }
}

std::optional<DWORD> run_process(const std::wstring& command_line, DWORD timeout_ms) {
  // CreateProcessW may write into its command line, so it gets a mutable copy with its own ending
  // null.
  std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!create_process(cmd.data(), FALSE, &si, &pi)) return std::nullopt;
  CloseHandle(pi.hThread);
  std::optional<DWORD> result;
  if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result = code;
  } else {
    // The exit code 99 does not reach the caller: result stays empty, so a timeout looks the same
    // as a failed start.
    TerminateProcess(pi.hProcess, 99);
  }
  CloseHandle(pi.hProcess);
  return result;
}

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A file that cannot be opened and an empty one both give an empty string; file_exists or
// file_size tells them apart. Full sharing lets another process write or delete the file
// meanwhile.
std::string read_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

bool write_file(const std::wstring& path, const std::string& bytes) {
  // The program under test may be reading the file at this moment: wait for
  // it to let go rather than fail the test on a sharing violation.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200; ++attempt) {
    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
    Sleep(10);
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  // Empty content skips WriteFile; n stays 0, which equals the size, and the call succeeds.
  BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == bytes.size();
}

bool make_file_of_size(const std::wstring& path, int64_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER li;
  li.QuadPart = size;
  // Moves the end of the file instead of writing `size` bytes, so large files need no buffer.
  BOOL ok = SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

int64_t file_size(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. High 1
  // and low 5 give 4294967301.
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Symlink::Symlink(const std::wstring& link, const std::wstring& target, bool is_folder)
    : link_(link), is_folder_(is_folder) {
  const std::wstring unix_link = unix_path_of(link);
  const std::wstring unix_target = unix_path_of(target);
  if (!unix_link.empty() && !unix_target.empty()) {
    // Wine starts a Unix program given by its Unix path but gives no process
    // to wait on, so the link itself is the answer.
    unix_link_ = unix_link;
    start_linux_program(L"/bin/ln -s \"" + unix_target + L"\" \"" + unix_link + L"\"");
    ok_ = wait_for_existence(link, true);
    return;
  }
  // The unprivileged flag lets this work without elevation where Windows has Developer Mode on.
  ok_ = CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            (is_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != FALSE;
}

Symlink::~Symlink() {
  // unix_link_ is set before ln starts, so a link that appeared only after the wait ran out is
  // removed too.
  if (ok_ || !unix_link_.empty()) remove_link(link_, is_folder_);
}

}  // namespace kvtest
