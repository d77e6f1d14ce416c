#include "core/base/Desktop.h"

#include "core/base/Log.h"

namespace kelvaron {
namespace {

constexpr DWORD kDesktopNameBytes = 128;  // up to 127 characters and the terminator
constexpr char kTestDesktopName[] = "KelvaronSelfTest";

// The desktop this thread moved to, and the one it started on.
class ThreadDesktop {
 public:
  ~ThreadDesktop() {
    if (!held_) return;
    // A desktop in use by this thread cannot be closed: step back first.
    if (original_) SetThreadDesktop(original_);
    CloseDesktop(held_);
  }
  // Takes ownership of `desktop`, which the thread is now on.
  void keep(HDESK desktop, HDESK previous) {
    if (!original_) original_ = previous;
    if (held_) CloseDesktop(held_);
    held_ = desktop;
  }

 private:
  HDESK held_ = nullptr;
  HDESK original_ = nullptr;  // not owned: the system's handle of the first desktop
};

thread_local ThreadDesktop t_desktop;

HDESK open_input_desktop() { return OpenInputDesktop(0, TRUE, GENERIC_ALL); }

}  // namespace

std::string desktop_name(HDESK desktop) {
  if (!desktop) return {};
  char name[kDesktopNameBytes] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationA(desktop, UOI_NAME, name, sizeof name, &needed)) return {};
  name[kDesktopNameBytes - 1] = '\0';
  return name;
}

bool move_to_input_desktop(std::string* name) { return move_to_input_desktop(name, open_input_desktop); }

bool move_to_input_desktop(std::string* name, InputDesktopOpener open_input) {
  HDESK input = open_input ? open_input() : nullptr;
  if (!input) {
    if (name) name->clear();
    return false;
  }
  const std::string input_name = desktop_name(input);
  if (name) *name = input_name;
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  if (!input_name.empty() && input_name == desktop_name(current)) {
    CloseDesktop(input);
    return true;
  }
  if (!SetThreadDesktop(input)) {
    LOG_WARN("SetThreadDesktop(%s) failed %lu (thread has windows/hooks?)", input_name.c_str(), GetLastError());
    CloseDesktop(input);
    return false;
  }
  t_desktop.keep(input, current);
  LOG_INFO("thread moved to input desktop \"%s\"", input_name.c_str());
  return true;
}

void move_to_test_desktop() {
  HDESK desktop = CreateDesktopA(kTestDesktopName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop) {
    LOG_WARN("CreateDesktop(%s) failed %lu", kTestDesktopName, GetLastError());
    return;
  }
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  if (!SetThreadDesktop(desktop)) {
    LOG_WARN("SetThreadDesktop(%s) failed %lu", kTestDesktopName, GetLastError());
    CloseDesktop(desktop);
    return;
  }
  t_desktop.keep(desktop, current);
  LOG_INFO("thread moved to private desktop \"%s\" (self-test)", kTestDesktopName);
}

}  // namespace kelvaron
