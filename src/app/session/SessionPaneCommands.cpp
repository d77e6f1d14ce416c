// The session commands that drive a pane's actions, options, memo, logon
// typing, restart and snapshots. The main window hands every session verb it
// does not handle itself to sessionPaneCommand.
#include "app/session/SessionPaneCommands.h"

#include <cwchar>
#include <string>

#include "app/session/SessionMemo.h"
#include "app/session/SessionPane.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// wcstol stops at the first character that is not part of a number and gives 0 if there is none:
// "fps-60" with prefix 4 gives 60, "fps-x" gives 0. The command must be at least prefix characters
// long, which the callers ensure by testing the prefix first.
int32_t number_after(const std::wstring& command, size_t prefix) {
  return static_cast<int32_t>(wcstol(command.c_str() + prefix, nullptr, 10));
}

// A search for the last match that may begin no later than position 0 compares just the start and
// does not scan the whole text.
bool starts_with(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Tries the fixed verbs by exact match, then the verbs that carry a value after a prefix. True
// means the verb was recognised, not that the action succeeded: a malformed forward command or an
// action the pane turns down still returns true.
bool sessionPaneCommand(SessionPane& pane, const std::wstring& command) {
  // The lambdas capture nothing, so they convert to plain function pointers and the table is built
  // once. In the clipboard rows, 1 is both ways, 2 send, 3 receive and 0 off.
  static const struct {
    const wchar_t* verb;
    void (*run)(SessionPane&);
  } kVerbs[] = {
      {L"clip-both", [](SessionPane& p) { p.setClipboardMode(1, true); }},
      {L"clip-send", [](SessionPane& p) { p.setClipboardMode(2, true); }},
      {L"clip-recv", [](SessionPane& p) { p.setClipboardMode(3, true); }},
      {L"clip-off", [](SessionPane& p) { p.setClipboardMode(0, true); }},
      {L"follow-on", [](SessionPane& p) { p.setFollowDisplay(true); }},
      {L"follow-off", [](SessionPane& p) { p.setFollowDisplay(false); }},
      {L"adapt-on", [](SessionPane& p) { p.setAdaptResolution(true); }},
      {L"adapt-off", [](SessionPane& p) { p.setAdaptResolution(false); }},
      {L"lock-screen", [](SessionPane& p) { p.lockHostScreen(); }},
      {L"ctrl-alt-del", [](SessionPane& p) { p.sendCtrlAltDel(); }},
      {L"refresh", [](SessionPane& p) { p.refreshPicture(); }},
      {L"type-clipboard", [](SessionPane& p) { p.typeClipboard(); }},
      {L"color-true", [](SessionPane& p) { p.setTrueColour(true); }},
      {L"color-normal", [](SessionPane& p) { p.setTrueColour(false); }},
      {L"cursor-scale-on", [](SessionPane& p) { p.setScaleCursor(true); }},
      {L"cursor-scale-off", [](SessionPane& p) { p.setScaleCursor(false); }},
      {L"record-start", [](SessionPane& p) { p.setRecording(true); }},
      {L"record-stop", [](SessionPane& p) { p.setRecording(false); }},
      {L"reverse", [](SessionPane& p) { p.askReverse(false); }},
      {L"reverse-ask", [](SessionPane& p) { p.askReverse(true); }},
      {L"lockafter-on", [](SessionPane& p) { p.setLockAfter(true); }},
      {L"lockafter-off", [](SessionPane& p) { p.setLockAfter(false); }},
      {L"hostmute-on", [](SessionPane& p) { p.setHostMute(true); }},
      {L"hostmute-off", [](SessionPane& p) { p.setHostMute(false); }},
      {L"voice-on", [](SessionPane& p) { p.setVoice(true); }},
      {L"voice-off", [](SessionPane& p) { p.setVoice(false); }},
      {L"display-all", [](SessionPane& p) { p.selectDisplay(-2); }},
      {L"display-first",
       [](SessionPane& p) {
         // front() on an empty list is undefined, so without displays the verb is accepted and
         // does nothing.
         if (!p.displays.empty()) p.selectDisplay(p.displays.front().id);
       }},
      {L"memo-reset", [](SessionPane& p) { p.resetMemo(); }},
      {L"controls-refresh", [](SessionPane& p) { p.saveMemo(); }},
      {L"zoom-fit", [](SessionPane& p) { p.view->setZoom(0); }},
      {L"logon-saved", [](SessionPane& p) { p.typeLogonPassword(); }},
      {L"logon-forget", [](SessionPane& p) { p.forgetLogonPassword(); }},
      {L"reboot-ask", [](SessionPane& p) { p.confirmReboot(); }},
      {L"reboot", [](SessionPane& p) { p.requestReboot(); }},
      {L"shot-save", [](SessionPane& p) { p.takeSnapshot(0); }},
      {L"shot-copy", [](SessionPane& p) { p.takeSnapshot(1); }},
      {L"virtual-on", [](SessionPane& p) { p.setVirtualDisplay(true); }},
      {L"virtual-off", [](SessionPane& p) { p.setVirtualDisplay(false); }},
      {L"camera-on", [](SessionPane& p) { p.openCamera(); }},
      {L"camera-off", [](SessionPane& p) { p.closeCamera(); }},
      {L"camera-state", [](SessionPane& p) { p.describeCamera(); }},
      {L"forward-dialog", [](SessionPane& p) { p.showPortForwards(); }},
      {L"rdp", [](SessionPane& p) { p.openRdp(); }},
  };
  // Must run before the prefix tests. Whole strings are compared, so "reverse" does not catch
  // "reverse-ask", and "zoom-fit" is settled here before "zoom-" is looked at.
  for (const auto& v : kVerbs) {
    if (command == v.verb) {
      v.run(pane);
      return true;
    }
  }
  // The number given to number_after is the length of the prefix and has to change with it:
  // "quality-" has 8 characters, "fps-" has 4, "pointer-mode-" has 13.
  if (starts_with(command, L"quality-")) {
    pane.setQuality(number_after(command, 8));
  } else if (starts_with(command, L"bitrate-")) {
    pane.setCustomBitrate(number_after(command, 8));
  } else if (starts_with(command, L"fps-")) {
    pane.setFrameRate(number_after(command, 4));
  } else if (starts_with(command, L"sharpen-")) {
    pane.setSharpen(number_after(command, 8));
  } else if (starts_with(command, L"pointer-mode-")) {
    pane.selectPointerMode(number_after(command, 13));
  } else if (starts_with(command, L"zoom-") && number_after(command, 5) > 0) {
    // Reached only with a number above 0. "zoom-0" or "zoom-abc" fails that test, matches no later
    // prefix and ends as an unknown command.
    pane.view->setZoom(zoom_from_percent(number_after(command, 5)));
  } else if (starts_with(command, L"forward:")) {
    // "forward:PORT:TARGET", PORT 0 for any free one.
    const size_t colon = command.find(L':', 8);
    // The number stops at the second colon. "forward:8080:host:80" gives port 8080, and everything
    // after that colon, "host:80", is the target with its own colon kept.
    const int32_t port = number_after(command, 8);
    // The range has to be checked before the cast to 16 bits: 65536 would turn into 0, which asks
    // for any free port.
    if (colon == std::wstring::npos || port < 0 || port > 65535) {
      LOG_WARN("tunnel: a forward command needs a local port and a target");
    } else {
      pane.forwardPort(static_cast<uint16_t>(port), wide_to_utf8(command.substr(colon + 1)));
    }
  } else if (starts_with(command, L"unforward:")) {
    const int32_t port = number_after(command, 10);
    // Unlike in "forward:", 0 is not accepted here, because stopping needs the actual local port.
    // A bad number is ignored without a log line.
    if (port > 0 && port <= 65535) pane.engine->stop_forward(static_cast<uint16_t>(port));
  } else if (starts_with(command, L"logon:")) {
    // The rest of the command is passed on untrimmed, since spaces can be part of a password.
    pane.sendLogonPassword(command.substr(6));
  } else if (starts_with(command, L"logon-remember:")) {
    // A local copy that can be changed, so that it can be wiped below; the command itself is
    // const.
    std::wstring password = command.substr(15);
    const bool kept = pane.rememberLogonPassword(password);
    // Logs the outcome alone. The password must stay out of the log.
    LOG_INFO("logon: the password was %s", kept ? "remembered for this device" : "not remembered");
    // Overwrites this copy before its memory is released. A plain memset just before destruction
    // could be optimised away, SecureZeroMemory is not. The size is in bytes, hence the factor for
    // wchar_t.
    if (!password.empty()) SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  } else {
    // The single path that returns false, reached when neither the table nor a prefix matched.
    return false;
  }
  return true;
}

}  // namespace kelvaron
