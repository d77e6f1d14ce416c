/*
 * Carries out text commands sent to the main window. A pipe line is split at its tabs, tested for
 * trust and against the app lock, and then routed by its verb to the sessions, the links, the
 * devices commands or a second table of "app" words. A connect asked for by this launch becomes a
 * held line of the same tab form while the app is locked, and otherwise starts from a short timer.
 * Pipe lines that are refused, kept back by the lock or carry an unknown verb still bring the
 * window forward.
 */
#include <iterator>
#include <string>
#include <vector>

#include "app/main/MainWindow.h"
#include "app/main/link/LinkRequests.h"
#include "app/main/lock/AppLocker.h"
#include "app/pages/RemotePage.h"
#include "app/shell/Appearance.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "app/shell/Tray.h"
#include "engine/audio/AudioCheck.h"
#include "engine/audio/Microphones.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "media/audio/AudioDevices.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

// Cuts the line at each tab and counts the pieces. "connect\t123456789\t\tview" gives four fields
// with an empty arg2, so a skipped argument keeps its place. Pieces past the fourth are counted
// but their text is dropped, and a line without a tab, even an empty one, counts as one field.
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

// Returns false only while the app is quitting; a refused or unknown command still returns true,
// since raising the window is the answer to it.
bool MainWindow::onPipeCommand(const std::string& line, bool trusted) {
  if (quitting_) return false;
  const PipeCommand command = splitPipeCommand(line);
  if (!trusted) {
    // A line of one field carries no command and merely asks for the window, so it is raised
    // without a warning.
    if (command.fields >= 2) {
      LOG_WARN("single-instance pipe: refusing '%s' from a lower-integrity client", wide_to_utf8(command.verb).c_str());
    }
    raise();
    return true;
  }
  // The order matters: the lock sees the line before runCommand does, and a line it keeps back is
  // not run. The window is raised here for a bare line, a line the lock took or an unknown verb; a
  // command that ran decides for itself whether to raise.
  if (command.fields < 2 || locker_->filterWhileLocked(command.verb, command.arg1, line) || !runCommand(command)) raise();
  return true;
}

void MainWindow::raise() {
  // SW_SHOW alone would leave a minimized window minimized, so it is restored first.
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  ShowWindow(hwnd, SW_SHOW);
  BringToFront();
  LOG_INFO("main window: raised for a second launch");
}

namespace {

constexpr uint32_t kLaunchConnectDelayMs = 300;

}  // namespace

// A --connect of this launch (a desktop shortcut, a script) fills the connect
// card and connects once the window is up; while the app is locked it waits
// for the unlock, as the same request from a second launch does. A link's
// connect is put to the user first.
void MainWindow::startLaunchConnect() {
  if (launch_.connect.empty()) return;
  // Tested before the lock, so a link's request goes to askLaunchLink whether or not the app is
  // locked.
  if (launch_.from_link) {
    links_->askLaunchLink();
    return;
  }
  // If both flags are set, files wins over view; the timer below ranks them the same way, so a
  // held and a direct connect agree.
  const char* mode = launch_.files ? "files" : launch_.view_only ? "view" : "";
  if (locker_->locked()) {
    // Builds the line that splitPipeCommand and runCommand read. A view-only launch for 123456789
    // with code abc gives "connect\t123456789\tabc\tview"; with neither flag the last field is
    // empty, which runCommand turns into kConnectAsTabs.
    std::string line = "connect\t" + wide_to_utf8(launch_.connect) + "\t" + wide_to_utf8(launch_.code) + "\t" + mode;
    locker_->holdLine(line);
    // The line holds the code as plain text, so this copy is wiped once the locker has been given
    // it.
    wipe(&line);
    LOG_INFO("app lock: the launch's connect request is held until the app is unlocked");
    locker_->showLockHold();
    return;
  }
  if (widgets_.remotePage) widgets_.remotePage->setTarget(launch_.connect, launch_.code);
  // The callback keeps its own share of the alive flag, because the window may be gone when the
  // timer fires. The flag must be tested first: reading quitting_ already touches the window.
  launchConnectTimer_.start(kLaunchConnectDelayMs, [this, live = alive_] {
    if (!*live || quitting_) return;
    LOG_INFO("connect: connecting to %s as this launch asked", wide_to_utf8(launch_.connect).c_str());
    const int32_t mode = launch_.files ? kConnectFileTransfer : launch_.view_only ? kConnectViewOnly : kConnectAsTabs;
    startConnect(launch_.connect, launch_.code, false, false, true, mode, nullptr);
  });
}

// Returns false for an unknown verb alone, which makes the caller raise the window. True means the
// verb was recognized, not that the action succeeded.
bool MainWindow::runCommand(const PipeCommand& command) {
  if (command.verb == L"app") {
    appCommand(command.arg1);
    return true;
  }
  if (command.verb == L"pull") {
    pullFiles(command.arg1, command.arg2);
    return true;
  }
  // rfind at position 0 is a prefix test. A connect whose arg3 starts with "link" skips this
  // branch and reaches the next one, which asks the user instead of connecting, so the two tests
  // must stay in this order.
  if (command.verb == L"connect" && command.arg3.rfind(L"link", 0) != 0) {
    if (widgets_.remotePage) widgets_.remotePage->setTarget(command.arg1, command.arg2);
    raise();
    const int32_t mode = command.arg3 == L"files" ? kConnectFileTransfer : command.arg3 == L"view" ? kConnectViewOnly : kConnectAsTabs;
    startConnect(command.arg1, command.arg2, false, false, true, mode, nullptr);
    return true;
  }
  if (command.verb == L"connect") {
    links_->askLinkConnect(command.arg1, command.arg3);
    return true;
  }
  if (command.verb == L"session") {
    sessions_->sessionCommand(command.arg1);
    return true;
  }
  if (command.verb == L"send") {
    sessions_->sendFiles(command.arg1, command.arg2);
    return true;
  }
  if (command.verb == L"xfer") {
    sessions_->transferCommand(command.arg1);
    return true;
  }
  if (command.verb == L"devices") {
    devicesCommand(command.arg1);
    return true;
  }
  return false;
}

// Tries the current outgoing session first and the host engine second, so when both could serve
// the request the outgoing session gets it. An empty remote path is dropped without a message; an
// empty local folder is passed on as it is.
void MainWindow::pullFiles(const std::wstring& remotePath, const std::wstring& localFolder) {
  if (remotePath.empty()) return;
  if (SessionEngine* engine = sessions_->currentSession(); engine && engine->state() == SessionEngine::Connected) {
    engine->pull_remote(remotePath, localFolder, sessions_->sameNamePolicy());
    return;
  }
  if (hostSide_->engine() && hostSide_->engine()->state() == 3) {
    hostSide_->engine()->pull_files(remotePath, localFolder, sessions_->sameNamePolicy());
    return;
  }
  toast(theme::Warning, utf8_to_wide("没有进行中的会话，无法传输文件"), false);
}

// The table is indexed by the item's kind, so its order must follow the kinds' numbering: kind 3
// gives "allow-remote". The argument is unsigned, so a negative kind becomes a huge number and
// gets "-" like other values past the end.
const char* trayCommandName(unsigned kind) {
  static const char* const kNames[] = {"-",    "open",    "quit",     "allow-remote", "copy-code",
                                       "lock", "connect", "sessions", "settings",     "kick-all"};
  return kind < std::size(kNames) ? kNames[kind] : "-";
}

// Writes the menu as one log line, with entries parted by " | " and states after the name, such as
// "open | - | lock disabled [Ctrl+L]". The bracketed text is whatever follows a tab in the label,
// and a number of zero or more gets brackets of its own.
void MainWindow::logTrayMenu() {
  std::string line;
  for (const Tray::Item& item : tray_->menu_entries()) {
    if (!line.empty()) line += " | ";
    line += trayCommandName(static_cast<unsigned>(item.kind));
    if (item.kind == kTraySeparator) continue;
    if (item.checked) line += " checked";
    if (!item.enabled) line += " disabled";
    const size_t tab = item.label.find(L'\t');
    if (tab != std::wstring::npos) line += " [" + wide_to_utf8(item.label.substr(tab + 1)) + "]";
    if (item.number >= 0) line += " [" + std::to_string(item.number) + "]";
  }
  LOG_INFO("tray menu: %s", line.c_str());
}

// Takes "name" or "name:suffix". The suffix is either "remote", which marks the press as coming
// from the controller, or a count. The first entry of that name is used; a disabled one is logged
// but not run. False is returned for an unknown name, so that appCommand can report it.
bool MainWindow::trayItemCommand(const std::string& rest) {
  const size_t colon = rest.find(':');
  const std::string name = rest.substr(0, colon);
  int index = -1;
  bool fromController = false;
  if (colon != std::string::npos) {
    const std::string suffix = rest.substr(colon + 1);
    fromController = suffix == "remote";
    // The digits count from 1; a count too long for an int picks nothing.
    long long number = 0;
    for (size_t i = 0; i < suffix.size() && suffix[i] >= '0' && suffix[i] <= '9'; ++i) {
      number = number * 10 + (suffix[i] - '0');
      if (number > kMaxTrayItemNumber) {
        number = kMaxTrayItemNumber;
        break;
      }
    }
    // "sessions:2" gives index 1. No digits, or a zero, gives -1, the same as having no suffix at
    // all.
    index = static_cast<int>(number) - 1;
  }
  for (const Tray::Item& item : tray_->menu_entries()) {
    if (item.kind == kTraySeparator || name != trayCommandName(static_cast<unsigned>(item.kind))) continue;
    LOG_INFO("tray menu: invoking %s%s", rest.c_str(), item.enabled ? "" : " (disabled, ignored)");
    if (item.enabled) tray_->run_entry(item.kind, index, fromController);
    return true;
  }
  // These names are known even when the current menu lacks them, so they are logged as ignored
  // rather than reported as unknown. The separator's "-" is left out on purpose of the list and
  // stays unknown.
  static const char* const kItemNames[] = {"open",         "connect",   "sessions", "settings", "kick-all",
                                           "allow-remote", "copy-code", "lock",     "quit"};
  for (const char* known : kItemNames) {
    if (name != known) continue;
    LOG_INFO("tray menu: %s is not in the menu now, ignored", name.c_str());
    return true;
  }
  return false;
}

void MainWindow::logState() {
  const int mode = appearance_mode();
  LOG_INFO("app state: visible=%d theme=%s appearance=%s close=%s listen=%d", hwnd && IsWindowVisible(hwnd) ? 1 : 0,
           light_theme ? "light" : "dark", mode == kAppearanceSystem ? "system" : mode == kAppearanceLight ? "light" : "dark",
           closeQuits() ? "quit" : "tray", hostSide_->remoteControlOn() ? 1 : 0);
}

// Tries the fixed words first, then offers the word to each part in turn; the first that returns
// true ends the search. Whatever nobody claims reaches the warning at the end.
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
    // The setting is logged as a state: "default" when no device is chosen, "picked" when the
    // chosen name is among those listed, "picked-missing" when it is not.
    LOG_INFO("microphones: %zu available, setting=%s", names.size(),
             chosen.empty() ? "default" : found ? "picked" : "picked-missing");
    return;
  }
  if (command == L"mic-check") {
    microphone_check();
    return;
  }
  if (command == L"audio-check") {
    run_playback_check();
    return;
  }
  // Without a tray the word is not taken here and goes on down the chain.
  if (tray_ && command == L"tray-menu") {
    logTrayMenu();
    return;
  }
  if (account_->accountCommand(command) || locker_->lockCommand(command)) return;
  if (updates_->installCommand(command) || updates_->updateCommand(command)) return;
  if (hostSide_->guestsCommand(command) || hostSide_->chatCommand(command)) return;
  if (hostSide_->hostPanelCommand(command)) return;
  // The whole "link-" prefix belongs to the link code, so an unknown word with that prefix does
  // not reach the warning below.
  if (command.rfind(L"link-", 0) == 0) {
    links_->linkCommand(command);
    return;
  }
#if defined(KELVARON_TEST_BUILD)
  // Pressing tray items from a script quits, turns remote control off and
  // copies the code: test builds only; the product answers it as unknown.
  if (tray_ && command.rfind(L"tray:", 0) == 0 && trayItemCommand(wide_to_utf8(command.substr(5)))) return;
  // Answering a host's second-factor question from a script likewise.
  if (sessions_->factorCommand(command)) return;
#endif
  // Only the text before the first ':' is logged: what follows may be a
  // password ("unlock:...") mistyped or sent to a window that does not take it.
  const std::string text = wide_to_utf8(command.substr(0, command.find(L':')));
  LOG_WARN("app command '%s' is not one we know", text.c_str());
}

}  // namespace kelvaron
