// The "session" commands: each drives the current tab's session, its window
// or its engine. Texts that carry a secret or a typed text are logged by
// their prefix alone.
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "app/main/sessions/ControllerSessions.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionPaneCommands.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/KeyRules.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Skips leading spaces, takes one optional sign, then reads digits up to the first other
// character. So "500:250" gives 500, and a text without digits gives 0 rather than an error.
int32_t commandNumber(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == L' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // The cap at each digit keeps value * 10 far inside int64_t however many digits follow. It
    // sits one above INT32_MAX so that "-2147483648" still reaches INT32_MIN; without the minus
    // sign the final clamp turns the same digits into 2147483647.
    value = std::min<int64_t>(value * 10 + (text[i] - L'0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string sessionCommandLogForm(const std::wstring& command) {
  static const wchar_t* const kSecretPrefixes[] = {L"chat:", L"logon:", L"logon-remember:", L"term-type:",
                                                   L"term-find:"};
  for (const wchar_t* prefix : kSecretPrefixes) {
    if (command.rfind(prefix, 0) == 0) return wide_to_utf8(prefix);
  }
  // Any other text with a colon is shown whole only for the verbs whose
  // argument is no secret: a mistyped "Logon:" keeps its password too.
  static const wchar_t* const kPlainPrefixes[] = {L"key-test:", L"term-open:", L"pointer-at:", L"forward:",
                                                  L"unforward:", L"chat-burst:"};
  const size_t colon = command.find(L':');
  if (colon == std::wstring::npos) return wide_to_utf8(command);
  for (const wchar_t* prefix : kPlainPrefixes) {
    if (command.rfind(prefix, 0) == 0) return wide_to_utf8(command);
  }
  // The prefix compare is case-sensitive, so "Logon:abc" matches neither list and comes out as
  // "Logon:".
  return wide_to_utf8(command.substr(0, colon + 1));
}

// Finds the window, its active pane and that pane's engine, then runs the first branch that
// matches. The window is looked up anew for each command, so a command acts on whatever tab is
// active at that moment.
void ControllerSessions::sessionCommand(const std::wstring& command) {
  assert_ui_thread();
  const std::string logForm = sessionCommandLogForm(command);
  // The warnings show the text up to its first ':' only: a mistyped verb
  // may carry a password after it.
  const std::string shortForm = wide_to_utf8(command.substr(0, command.find(L':')));
#if !defined(KELVARON_TEST_BUILD)
  // Words that change a session or press its buttons are for test scripts;
  // the product keeps only those that tell what is going on.
  if (command != L"term-state" && command != L"camera-state" && command.rfind(L"key-test:", 0) != 0 &&
      command.rfind(L"term-find:", 0) != 0) {
    LOG_WARN("session command '%s' is not one we know", shortForm.c_str());
    return;
  }
#endif
  // The main window is the default. A detached window takes its place only if it was the last
  // session window and still has tabs, so an emptied one falls back to the main window.
  RemoteWindow* window = remoteWindow_.get();
  for (const std::unique_ptr<RemoteWindow>& detached : detachedWindows_) {
    if (detached.get() == lastSessionWindow_ && !detached->tabs.empty()) window = detached.get();
  }
  SessionPane* pane = window ? window->active : nullptr;
  if (!pane) {
    LOG_WARN("session command '%s': no live session", shortForm.c_str());
    return;
  }
  SessionEngine* engine = pane->engine;
  // With an idle engine just one command has an effect: "disconnect" on a pane in the closed
  // stage, which dismisses the page of the ended session. The rest are refused here, so the
  // branches below can count on an engine that is not idle.
  if (engine->state() == SessionEngine::Idle) {
    if (command == L"disconnect" && pane->stage == kStageClosed) {
      LOG_INFO("session command: disconnect (the session is over, closing its page)");
      pane->showEnded = false;
      if (pane->updateStage() && pane->onStageChanged) pane->onStageChanged();
      return;
    }
    LOG_WARN("session command '%s': no live session", shortForm.c_str());
    return;
  }
  LOG_INFO("session command: %s", logForm.c_str());
  // The parameter is the number of characters to skip: "opacity-70" with 8 gives 70.
  const auto argument = [&command](size_t prefix) { return commandNumber(std::wstring_view(command).substr(prefix)); };
  const auto startsWith = [&command](const wchar_t* prefix) { return command.rfind(prefix, 0) == 0; };

  if (command == L"confine-on" || command == L"confine-off") {
    window->toggleConfine(command == L"confine-on", true);
  } else if (command == L"fullscreen-on" || command == L"fullscreen-off") {
    window->setFullscreen(command == L"fullscreen-on");
  } else if (command == L"mini-on" || command == L"mini-off") {
    window->setMini(command == L"mini-on");
  } else if (startsWith(L"opacity-")) {
    window->setOpacity(argument(8));
  } else if (command == L"pin-on" || command == L"pin-off") {
    window->setPinBar(command == L"pin-on");
  } else if (command == L"security") {
    window->toggleSecurityCard();
  } else if (command == L"disconnect") {
    // Set before stop(), so that code reacting to the stop already sees an end the user asked for.
    // askIdentity() reads the same flag and opens no question for such a pane.
    pane->endedByUser = true;
    engine->stop();
    // A pane whose stage is kStageNone gets its callback even when updateStage() reports no
    // change.
    if ((pane->updateStage() || pane->stage == kStageNone) && pane->onStageChanged) pane->onStageChanged();
  } else if (startsWith(L"key-test:")) {
    keyTest(wide_to_utf8(command.substr(9)));
  } else if (command == L"detach") {
    detachTab(*window, pane);
  } else if (command == L"pointer-on" || command == L"pointer-off") {
    engine->set_point_at_shown(command == L"pointer-on");
  } else if (startsWith(L"pointer-at:") && command.find(L':', 11) != std::wstring::npos) {
    const size_t colon = command.find(L':', 11);
    // Both coordinates are given in thousandths: "pointer-at:500:250" points at 0.5 and 0.25. The
    // first number ends by itself at the second colon, which the branch condition has already made
    // sure is there.
    engine->point_at(static_cast<float>(argument(11)) / 1000.0f, static_cast<float>(argument(colon + 1)) / 1000.0f);
  } else if (command == L"print-on" || command == L"print-off") {
    pane->setRemotePrinting(command == L"print-on");
  } else if (command == L"term-open" || command == L"term-open:ps") {
    pane->openTerminal(command == L"term-open:ps" ? 1 : 0);
  } else if (command == L"term-close") {
    pane->closeTerminal();
  } else if (command == L"term-enter") {
    pane->typeTerminal(L"\n");
  } else if (startsWith(L"term-type:")) {
    pane->typeTerminal(command.substr(10));
  } else if (command == L"term-state") {
    pane->describeTerminal("");
  } else if (startsWith(L"term-find:")) {
    pane->describeTerminal(wide_to_utf8(command.substr(10)));
  } else if (command == L"chat-open") {
    pane->openChat();
  } else if (startsWith(L"chat:")) {
    pane->sendChat(command.substr(5));
  } else if (startsWith(L"chat-burst:")) {
    // "chat-burst:3" sends three messages numbered 1 to 3; an argument without digits reads as 0
    // and sends none.
    const int32_t count = argument(11);
    for (int32_t i = 1; i <= count; ++i) pane->sendChat(format_text(L"连发第 %1 条", {std::to_wstring(i)}));
  } else if (!sessionPaneCommand(*pane, command)) {
    LOG_WARN("session command '%s' is not one we know", shortForm.c_str());
  }
}

// Tells what would happen to a key without sending it. The order decides the answer: session
// hotkeys first, then the ignore list, then the key map.
void ControllerSessions::keyTest(const std::string& text) {
  assert_ui_thread();
  KeyCombo combo;
  if (!parse_key_combo(text, &combo)) {
    // Drops whatever the failed combo parse may have left behind, so that the bare key name starts
    // without modifiers.
    combo = KeyCombo{};
    if (!parse_key_name(text, &combo.vk)) {
      LOG_INFO("key test: '%s' is not a key", text.c_str());
      return;
    }
  }
  const std::string name = combo.mods ? key_combo_text(combo) : key_name(combo.vk);
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  if (combo.vk != 0) {
    // Actions are numbered from 1 and the last number is included, so the hotkeys array needs
    // kHotkeyActionCount + 1 slots; slot 0 is not looked at.
    for (int i = 1; i <= kHotkeyActionCount; ++i) {
      if (rules->hotkeys[static_cast<size_t>(i)] == combo) {
        LOG_INFO("key test: %s -> session hotkey %s", name.c_str(), hotkey_action(i)->name);
        return;
      }
    }
    if (std::find(rules->ignore.begin(), rules->ignore.end(), combo) != rules->ignore.end()) {
      LOG_INFO("key test: %s -> kept on this computer", name.c_str());
      return;
    }
  }
  // The map compares the key alone, without its modifiers, and is applied once: with A to B and B
  // to C, pressing A sends B. The first matching entry wins, and a key without an entry is sent as
  // it is.
  uint32_t sent = combo.vk;
  for (const KeyMapEntry& entry : rules->map) {
    if (entry.from == combo.vk) {
      sent = entry.to;
      break;
    }
  }
  LOG_INFO("key test: %s -> sent as %s", name.c_str(), key_name(sent).c_str());
}

}  // namespace kelvaron
