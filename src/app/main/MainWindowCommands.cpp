#include <string>
#include <vector>

#include "app/main/MainWindow.h"
#include "app/shell/Appearance.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "engine/audio/AudioCheck.h"
#include "media/audio/AudioDevices.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

PipeCommand splitPipeCommand(const std::string& line) {
  PipeCommand c;
  const std::wstring text = utf8_to_wide(line);
  std::wstring* fields[] = {&c.verb, &c.arg1, &c.arg2, &c.arg3};
  size_t field = 0;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find(L'\t', start);
    if (field < 4) *fields[field] = text.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start);
    ++field;
    if (tab == std::wstring::npos) break;
    start = tab + 1;
  }
  c.fields = field;
  return c;
}

bool MainWindow::onPipeCommand(const std::string& line, bool trusted) {
  if (quitting) return false;
  const PipeCommand command = splitPipeCommand(line);
  if (!trusted) {
    if (command.fields >= 2) {
      LOG_WARN("single-instance pipe: refusing '%s' from a lower-integrity client", wide_to_utf8(command.verb).c_str());
    }
    raise();
    return true;
  }
  if (command.fields < 2 || !runCommand(command)) raise();
  return true;
}

void MainWindow::raise() {
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  ShowWindow(hwnd, SW_SHOW);
  BringToFront();
  LOG_INFO("main window: raised for a second launch");
}

bool MainWindow::runCommand(const PipeCommand& command) {
  if (command.verb == L"app") {
    appCommand(command.arg1);
    return true;
  }
  static const wchar_t* const kLater[] = {L"connect", L"devices", L"send", L"pull", L"xfer", L"session"};
  for (const wchar_t* verb : kLater) {
    if (command.verb != verb) continue;
    // These verbs' handlers belong to the connect, devices, transfer and
    // session parts of the window; until they exist the line is noted only.
    LOG_INFO("main window: '%s' from a second launch", wide_to_utf8(command.verb).c_str());
    return true;
  }
  return false;
}

void MainWindow::logState() {
  const int mode = appearance_mode();
  LOG_INFO("app state: visible=%d theme=%s appearance=%s close=%s listen=%d", hwnd && IsWindowVisible(hwnd) ? 1 : 0,
           light_theme ? "light" : "dark", mode == kAppearanceSystem ? "system" : mode == kAppearanceLight ? "light" : "dark",
           closeQuits() ? "quit" : "tray", listening ? 1 : 0);
}

void MainWindow::appCommand(const std::wstring& command) {
  if (command == L"state") {
    logState();
    return;
  }
  if (command == L"mics") {
    const std::string chosen = load_settings().mic_device;
    bool found = false;
    const std::vector<MicrophoneEntry> names = microphone_names();
    for (const MicrophoneEntry& entry : names) {
      const std::string name = wide_to_utf8(entry.name);
      LOG_INFO("microphones: %s", name.c_str());
      if (name == chosen) found = true;
    }
    LOG_INFO("microphones: %zu available, setting=%s", names.size(),
             chosen.empty() ? "default" : found ? "picked" : "picked-missing");
    return;
  }
  if (command == L"audio-check") {
    run_playback_check();
    return;
  }
  // Only the text before the first ':' is logged: what follows may be a
  // password ("unlock:...") mistyped or sent to a window that does not take it.
  const std::string text = wide_to_utf8(command.substr(0, command.find(L':')));
  LOG_WARN("app command '%s' is not one we know", text.c_str());
}

}  // namespace kelvaron
