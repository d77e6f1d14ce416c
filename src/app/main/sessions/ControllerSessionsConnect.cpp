// Every controlling session starts here: the target is checked, a live tab
// of the same device is brought forward instead of a second session, an
// engine and a tab are found, the remembered password fills in for a missing
// one, and the engine starts. Around it: the retry of an ended session, the
// fingerprint question, the first admission and the failure texts.
#include <memory>
#include <string>

#include "app/kit/Dialog.h"
#include "app/kit/Icons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/main/sessions/SessionEndCodes.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "core/base/Dpapi.h"
#include "core/clip/Clipboard.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/DeviceBook.h"
#include "core/store/DevicePrefs.h"
#include "core/store/SessionHistory.h"
#include "core/store/Settings.h"
#include "core/store/TrustStore.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "ui/controls/Tabs.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// The key a tab's or record's target is compared by: the nine digits of a
// device code, else the text itself.
std::string connectTargetKey(const std::string& text) {
  // startConnect() brings its own target into the same form, so a code written with different
  // spacing still matches its tab. Texts that have no such key match only when they are identical.
  const std::string key = device_prefs_key(text);
  return key.empty() ? text : key;
}

// Gives back one of the three explicit modes and not kConnectAsTabs. A retry or an answered
// fingerprint question thus repeats what was started, even if the page's mode tabs have been moved
// since.
int32_t connectRecordMode(const ConnectRecord& record) {
  return record.files ? kConnectFileTransfer : record.viewOnly ? kConnectViewOnly : kConnectControl;
}

// A password a held connect carries; wiped when the hold goes, run or not.
struct HeldSecret {
  // Callers keep this in a shared_ptr: copies of a callback then share one password, and the wipe
  // happens when the last copy goes. The deleted copy operations prevent a second text that would
  // have its own lifetime.
  explicit HeldSecret(std::wstring value) : text(std::move(value)) {}
  ~HeldSecret() { wipe(&text); }
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;
  std::wstring text;
};

// The state one fingerprint question's callbacks share.
struct IdentityAsk {
  DialogWindow* window = nullptr;
  bool answered = false;
  // Also set when the connect is merely held by the app lock. The closing callback ends the
  // waiting session only while this is false.
  bool connectStarted = false;
};

}  // namespace

bool ControllerSessions::engineLive(const SessionEngine* engine) {
  return engine && engine->state() != SessionEngine::Idle;
}

// A started attempt that has not recorded how it ended.
bool ControllerSessions::attemptRunning(const SessionEngine* engine) {
  return engine && sessionAttemptRunning(*engine);
}

// An empty password asks for the remembered one, kConnectAsTabs takes the mode from the page's
// tabs, and a null engine leaves the choice to this method. Refusals and holds all come before the
// connect record is written, so an early return leaves the existing records untouched.
void ControllerSessions::startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged,
                              bool confirmFirst, bool skipCodeCheck, int32_t mode, SessionEngine* engine) {
  assert_ui_thread();
  const auto focusCode = [this](bool errorMark) {
    if (!remotePage_ || !remotePage_->codeField) return;
    ui::TextBox* box = remotePage_->codeField->textBox;
    if (errorMark) {
      box->error = true;
      box->Invalidate();
    }
    frame_.toolkitHost()->SetFocus(box, ui::FocusByKeyboard);
    frame_.bringToFront();
  };
  const auto status = [this](int tone, const char* text, bool autoClear) {
    if (remotePage_) remotePage_->setSessionStatus(tone, utf8_to_wide(text), autoClear);
  };
  if (code.empty()) {
    status(Pill::Warning, "请输入设备代码", false);
    focusCode(false);
    return;
  }
  std::string target = wide_to_utf8(code);
  std::string digits;
  // retrySession() and askIdentity() skip this check because they repeat a target that was
  // accepted before, which need not be a nine-digit code.
  if (!skipCodeCheck && !normalize_device_code(target, &digits)) {
    status(Pill::Warning, "请输入 9 位设备代码", false);
    focusCode(true);
    return;
  }
  // From here on tabs, stored passwords and the record use one form of the target. A text without
  // a key stays as it was given.
  if (const std::string key = device_prefs_key(target); !key.empty()) target = key;
  if (!skipCodeCheck && !hostSide_->deviceCode().empty() && wide_to_utf8(hostSide_->deviceCode()) == target) {
    status(Pill::Warning, "不能连接本机", false);
    focusCode(true);
    return;
  }
  const int tab = remotePage_ && remotePage_->modeTabs ? remotePage_->modeTabs->selected : 0;
  // An explicit mode beats the tab: with kConnectViewOnly and tab 1 selected, files stays false.
  // Without a page or tabs the index is 0, which gives plain control.
  const bool files = mode == kConnectFileTransfer || (mode == kConnectAsTabs && tab == 1);
  const bool viewOnly = mode == kConnectViewOnly || (mode == kConnectAsTabs && tab == 2);

  SessionPane* endedTab = nullptr;
  for (SessionPane* pane : openTabs()) {
    if (connectTargetKey(wide_to_utf8(pane->deviceCode)) != target) continue;
    if (engineLive(pane->engine) || attemptRunning(pane->engine)) {
      showSession(pane->engine);
      status(Pill::Success, "已切换到该设备的会话", true);
      // Asked for as a file transfer (not through the page's mode tabs):
      // the transfer window serves the tab just brought forward.
      if (mode == kConnectFileTransfer) openTransferWindow();
      return;
    }
    // Only the first ended tab is remembered and the search goes on, because a later tab of the
    // same device may still be live and must win.
    if (!endedTab) endedTab = pane;
  }

  auto held = std::make_shared<HeldSecret>(password);
  const auto resume = [this, code, held, acceptChanged, confirmFirst, skipCodeCheck, mode, engine] {
    startConnect(code, held->text, acceptChanged, confirmFirst, skipCodeCheck, mode, engine);
  };
  // The hold comes before an engine is claimed, so a waiting connect takes up no session. When
  // resumed, the whole method runs again with the same arguments and repeats its checks against
  // the state of that moment.
  if (frame_.holdForSignIn(device_code_text(target), resume, true)) return;

  const auto promptOpen = [this](const SessionEngine* e) {
    auto it = connectRecords_.find(e);
    return it != connectRecords_.end() && it->second.identityPrompt;
  };
  SessionEngine* chosen = nullptr;
  // An engine named by the caller is used only while idle; a busy one must not be restarted, so
  // another is claimed. Without a named engine, an idle ended tab of the device is filled again,
  // unless a fingerprint question is still open on it.
  if (engine) {
    chosen = engine->state() == SessionEngine::Idle ? engine : claimSessionEngine();
  } else if (endedTab && !promptOpen(endedTab->engine) &&
             endedTab->engine->state() == SessionEngine::Idle) {
    chosen = endedTab->engine;
  } else {
    chosen = claimSessionEngine();
  }
  if (!chosen) {
    if (remotePage_) {
      remotePage_->setSessionStatus(
          Pill::Warning, format_text(utf8_to_wide("最多同时 %1 个会话"), {std::to_wstring(kMaxSessionTabs)}), false);
    }
    return;
  }

  std::string secret = wide_to_utf8(password);
  bool usedSaved = false;
  if (secret.empty()) {
    const std::string stored = DevicePrefs::instance().get(target, "pw_enc");
    std::string plain;
    if (!stored.empty() && dpapi_unprotect(stored, &plain) && !plain.empty()) {
      secret = std::move(plain);
      // This flag decides what later happens to the password: a retry reads it from the store
      // again, the first admission does not save it once more, and a rejection makes failureText()
      // forget it.
      usedSaved = true;
      LOG_INFO("connect: using the remembered password for %s", target.c_str());
    }
    wipe(&plain);
  }
  // The engine may be reused, and a mark that endQuietly() left for its previous session must not
  // carry over to this one.
  quietEnds_.erase(chosen);
  ConnectRecord& record = connectRecords_[chosen];
  // The old password is wiped before the record is replaced, since assigning an empty string need
  // not clear the old characters. The fresh record also resets authorizedOnce, reverse and
  // identityPrompt.
  wipe(&record.password);
  record = ConnectRecord{};
  record.target = target;
  record.password = secret;
  record.usedSavedPassword = usedSaved;
  record.mode = mode;
  record.files = files;
  record.viewOnly = viewOnly;

  // The newest connect owns the remote page's status: failures and cancellations of other engines
  // leave the page alone.
  statusEngine_ = chosen;
  if (files || viewOnly) LOG_INFO("connect: as %s", files ? "file transfer" : "view only");

  const Settings settings = load_settings();
  applySessionSettings(*remoteWindow_, settings);
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) applySessionSettings(*window, settings);
  remoteWindow_->openSession(chosen, IsWindowVisible(frame_.ownerWindow()) ? frame_.ownerWindow() : nullptr, sessionOptions(settings, viewOnly), code);
  // Set on each start, true or false, since a reused engine may come from a session of the other
  // kind. View only travels in the session options instead.
  chosen->set_files_only(files);
  std::wstring wide = utf8_to_wide(secret);
  chosen->start(code, wide, acceptChanged, confirmFirst);
  // The local copies go here; the record keeps its own copy for a retry or the fingerprint
  // question.
  wipe(&wide);
  wipe(&secret);
  // The tab shows the start at once, before the engine's first state arrives.
  if (SessionPane* pane = findPane(chosen); pane && pane->updateStage() && pane->onStageChanged) {
    pane->onStageChanged();
  }
  updateSessionPhase();
}

// Turns stored settings into options and replaces values outside the expected set, so an edited or
// outdated settings store cannot pass them on to a session.
SessionOptions ControllerSessions::sessionOptions(const Settings& s, bool viewOnly) const {
  assert_ui_thread();
  // Yields 0 for a value that is not listed: a stored fps of 60 stays 60, while 75 becomes 0.
  const auto oneOf = [](int32_t value, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed) {
      if (a == value) return static_cast<uint32_t>(value);
    }
    return 0u;
  };
  SessionOptions o;
  o.rateCapMbps = oneOf(s.rate_cap_mbps, {2, 5, 10, 20, 50, 100});
  o.fixedFps = s.fixed_fps != 0;
  o.vsync = s.vsync != 0;
  o.lagGuard = s.lag_guard != 0;
  o.hwDecode = s.hw_decode != 0;
  o.altRenderer = s.renderer == 1;
  o.quality = std::clamp(s.quality, 0, 4);
  o.frameRate = oneOf(s.fps, {30, 60, 90, 144, 240, 360});
  o.customMbps = std::clamp(s.custom_mbps, 1, 500);
  o.sound = s.audio != 0;
  o.viewOnly = viewOnly;
  // Modes 0 to 3 pass through; anything else falls back to 1, not to the nearest bound as the
  // clamped values do.
  o.clipboardMode = s.clipboard >= 0 && s.clipboard <= 3 ? static_cast<uint32_t>(s.clipboard) : 1u;
  o.followDisplay = pref_get_bool("session/follow_display", false);
  o.adaptResolution = pref_get_bool("session/adapt_resolution", false);
  o.sharpen = pref_get_int("session/sharpen", 0);
  o.tabLabel = s.tab_label == 1 || s.tab_label == 2 ? s.tab_label : 0;
  return o;
}

void ControllerSessions::applySessionSettings(RemoteWindow& window, const Settings& s) {
  assert_ui_thread();
  window.setClipboardDefault(s.clipboard);
  window.setConfineDefault(s.confine_mouse != 0);
  window.setOpenMode(s.session_open);
  window.setTabLabelMode(s.tab_label);
}

// An empty password means "as last time". Nothing happens without a connect record, while the
// engine is live, or while its fingerprint question is open.
void ControllerSessions::retrySession(SessionPane* pane, const std::wstring& password) {
  assert_ui_thread();
  if (!pane) return;
  SessionEngine* engine = pane->engine;
  auto it = connectRecords_.find(engine);
  if (it == connectRecords_.end() || engineLive(engine) || it->second.identityPrompt) return;
  if (frame_.isLocked()) {
    // There is one slot for a held retry. A newer retry replaces the older one, whose password is
    // wiped first.
    wipe(&heldRetry_.password);
    heldRetry_ = HeldRetry{engine, password};
    LOG_INFO("app lock: a session retry is held until the app is unlocked");
    frame_.showLockHold();
    frame_.bringToFront();
    return;
  }
  auto held = std::make_shared<HeldSecret>(password);
  const auto resume = [this, engine, held] {
    // The pane is looked up again by its engine, because the tab may have been closed while the
    // sign-in was pending; a captured pane pointer could then dangle.
    if (SessionPane* again = findPane(engine)) retrySession(again, held->text);
  };
  if (frame_.holdForSignIn(device_code_text(it->second.target), resume, !sessionEndedSignInFirst(*engine))) return;
  const ConnectRecord& record = it->second;
  LOG_INFO("session: retry %s", record.target.c_str());
  const std::wstring code = pane->deviceCode.empty() ? utf8_to_wide(record.target) : pane->deviceCode;
  std::wstring secret = password;
  // A remembered password is left out on purpose: startConnect() sees an empty one, loads the
  // store's current value and marks the new record accordingly.
  if (secret.empty() && !record.usedSavedPassword) secret = utf8_to_wide(record.password);
  // Copied out now because record refers to the map entry that startConnect() resets.
  const bool wasAuthorized = record.authorizedOnce;
  startConnect(code, secret, false, false, true, connectRecordMode(record), engine);
  wipe(&secret);
  // After a retry with the same password, the restored mark keeps onSessionAuthorized() from
  // repeating its first-admission work. With a newly entered password the mark stays cleared, so
  // that password can be remembered.
  if (password.empty() && wasAuthorized) {
    auto again = connectRecords_.find(engine);
    if (again != connectRecords_.end()) again->second.authorizedOnce = true;
  }
}

bool ControllerSessions::markReverseConnect(const SessionEngine* engine) {
  assert_ui_thread();
  auto record = connectRecords_.find(engine);
  // A session that is over, idle with an end code, can no longer be marked. An idle engine whose
  // end code is 0 is still accepted.
  if (record == connectRecords_.end() ||
      (engine->state() == SessionEngine::Idle && engine->end_code() != 0)) {
    return false;
  }
  record->second.reverse = true;
  return true;
}

// Only leaves a mark and does not stop the engine; the next startConnect() on that engine removes
// it.
void ControllerSessions::endQuietly(const SessionEngine* engine) {
  assert_ui_thread();
  quietEnds_.insert(engine);
}

// Clears both connects the app lock can hold, the retry and the confirmed fingerprint question.
// Each password is wiped before its slot is reset.
void ControllerSessions::dropHeldConnects() {
  assert_ui_thread();
  wipe(&heldRetry_.password);
  heldRetry_ = HeldRetry{};
  wipe(&heldIdentityConnect_.password);
  heldIdentityConnect_ = HeldIdentityConnect{};
}

// Shows the question and returns; the connect goes on from the dialog's callbacks. onResult
// handles the answer, closed cleans up, and the shared IdentityAsk tells the second what the first
// has done.
void ControllerSessions::askIdentity(SessionEngine* engine, const std::wstring& code, const std::wstring& fingerprint,
                             bool changed) {
  assert_ui_thread();
  if (SessionPane* pane = findPane(engine); pane && pane->endedByUser) return;
  frame_.bringToFront();
  const std::wstring device = device_code_text(wide_to_utf8(code));
  DialogSpec spec;
  if (changed) {
    spec.title = utf8_to_wide("设备指纹已变化");
    spec.message = format_text(utf8_to_wide("%1 的设备指纹与上次不同。\n请通过电话等方式与对方核对后再继续"), {device});
    spec.highlight = utf8_to_wide("新的设备指纹 ") + fingerprint;
    spec.danger = true;
    spec.icon = Icon::AlertTriangle;
    spec.okText = utf8_to_wide("信任并连接");
    spec.okDelayMs = 1200;
  } else {
    // With an unreadable trust store nobody can say whether this is the first connection, so the
    // text reports the store instead.
    const bool readable = TrustStore::instance().is_readable();
    spec.title = utf8_to_wide("核对设备指纹");
    spec.message = readable
                       ? format_text(utf8_to_wide("首次连接 %1。请与对方核对「设置 › 关于」中的设备指纹"), {device})
                       : utf8_to_wide("无法读取已核对设备记录。请与对方核对「设置 › 关于」中的设备指纹");
    spec.highlight = utf8_to_wide("对方的设备指纹 ") + fingerprint;
    spec.icon = Icon::ShieldCheck;
    spec.okText = utf8_to_wide("继续连接");
  }
  spec.owner = frame_.ownerWindow();
  std::wstring reuse;
  int32_t mode = kConnectAsTabs;
  if (auto it = connectRecords_.find(engine); it != connectRecords_.end()) {
    // A remembered password is not copied into the question; startConnect() loads it again after
    // the answer.
    if (!it->second.usedSavedPassword) reuse = utf8_to_wide(it->second.password);
    mode = connectRecordMode(it->second);
  }
  auto ask = std::make_shared<IdentityAsk>();
  const auto clearPrompt = [this, engine, ask] {
    auto it = connectRecords_.find(engine);
    // Clears the record's mark only if it still names this window. A later question on the same
    // engine may have set its own, which has to stay.
    if (it != connectRecords_.end() && ask->window && it->second.identityPrompt == ask->window) {
      it->second.identityPrompt = nullptr;
    }
  };
  // The question's copy of the password lives in the callback: it is wiped
  // once the question has been answered either way.
  auto secret = std::make_shared<std::wstring>(std::move(reuse));
  spec.onResult = [this, live = alive_, engine, code, changed, mode, ask, secret, clearPrompt](bool accepted, bool) {
    // The copied flag outlives this object, so a late callback can find out that the object is
    // gone before touching any member.
    if (!*live) return;
    clearPrompt();
    if (!accepted) return;
    ask->answered = true;
    if (frame_.isLocked()) {
      wipe(&heldIdentityConnect_.password);
      // Held with the mode and the changed flag, so the confirmed connect can go on later without
      // asking again. A previously held one is overwritten.
      heldIdentityConnect_ = HeldIdentityConnect{engine, code, *secret, changed, mode};
      ask->connectStarted = true;
      LOG_INFO("app lock: the fingerprint check was confirmed while locked, held until the app is unlocked");
      frame_.showLockHold();
      frame_.bringToFront();
    } else {
      // Exactly one of the two flags is true: a changed fingerprint passes acceptChanged, a first
      // contact passes confirmFirst.
      startConnect(code, *secret, changed, !changed, true, mode, engine);
      // startConnect() may return without starting, for instance when held for sign-in, so the
      // engine is asked rather than success assumed.
      ask->connectStarted = attemptRunning(engine);
    }
    wipe(secret.get());
  };
  auto closed = [this, live = alive_, engine, ask, secret, clearPrompt] {
    if (!*live) return;
    clearPrompt();
    wipe(secret.get());
    if (!ask->connectStarted) {
      SessionPane* pane = findPane(engine);
      // No connect came of the question, so the session that waited for it is ended as if by the
      // user.
      if (pane && (engineLive(engine) || pane->stage == kStageClosed)) {
        pane->endedByUser = true;
        engine->stop();
        if ((pane->updateStage() || pane->stage == kStageNone) && pane->onStageChanged) pane->onStageChanged();
      }
      // The cancelled text is for a declined or closed question only. After an accepted one that
      // did not start, the status startConnect() set stays visible.
      if (!ask->answered && engine == statusEngine_ && remotePage_) {
        remotePage_->setSessionStatus(Pill::Neutral, utf8_to_wide("已取消连接"), true);
      }
    }
  };
  DialogWindow* window = showDialog(std::move(spec));
  if (!window) {
    // Without a window no close event will come, so the cleanup is run by hand; otherwise the
    // session would keep waiting for an answer.
    closed();
    return;
  }
  ask->window = window;
  if (auto it = connectRecords_.find(engine); it != connectRecords_.end()) it->second.identityPrompt = window;
  window->onClosed = closed;
}

// Does its work once per connect record, however often the engine reports admission; a new record
// from startConnect() allows it again.
void ControllerSessions::onSessionAuthorized(SessionEngine* engine) {
  assert_ui_thread();
  auto it = connectRecords_.find(engine);
  if (it == connectRecords_.end() || it->second.authorizedOnce) return;
  ConnectRecord& record = it->second;
  record.authorizedOnce = true;
  if (!frame_.serviceMode()) {
    if (DeviceBook::instance().unhide(record.target)) {
      LOG_INFO("devices: %s is listed again, it was just connected to", record.target.c_str());
      if (remotePage_) remotePage_->syncFrequent();
      if (devicesPage_ && contentStack_ && contentStack_->selected == kPageDevices) {
        devicesPage_->showDeviceBookHealth();
        devicesPage_->reload();
      }
    }
    frame_.watchPresence();
  }
  const bool remember = remotePage_ && remotePage_->rememberBox && remotePage_->rememberBox->checked;
  // Only a password that was entered, worked and has the box ticked is stored. In service mode
  // nothing is saved, just as the device list above is left alone.
  if (record.usedSavedPassword || record.password.empty() || !remember || frame_.serviceMode()) return;
  if (DevicePrefs::instance().remember_password(record.target, record.password)) {
    LOG_INFO("connect: password remembered for %s", record.target.c_str());
    remotePage_->syncSavedPassword();
  } else {
    frame_.toast(theme::Warning, utf8_to_wide("密码保存失败"), false);
  }
}

// Returns the text to show, and on the way updates the page and the stored password. The message
// is replaced in one case only: a remembered password was refused.
std::wstring ControllerSessions::failureText(SessionEngine* engine, const std::wstring& message) {
  assert_ui_thread();
  if (sessionEndedSignInFirst(*engine) && frame_.hasSessionToken()) {
    LOG_INFO("connect: the engine says sign in first, checking the saved login with the server");
    frame_.refreshAccountDevices();
  }
  auto it = connectRecords_.find(engine);
  const bool refused = sessionEndedWrongPassword(*engine);
  if (it == connectRecords_.end() || (!refused && !sessionEndedPasswordNeeded(*engine))) return message;
  ConnectRecord& record = it->second;
  if (engine == statusEngine_ && remotePage_) {
    if (remotePage_->modeTabs) {
      // Only an explicitly requested mode moves the tabs, so that typing the password and
      // connecting again repeats it. For kConnectAsTabs the selection is left as it is.
      if (record.mode == kConnectFileTransfer) remotePage_->modeTabs->Select(1, false);
      if (record.mode == kConnectViewOnly) remotePage_->modeTabs->Select(2, false);
    }
    if (remotePage_->passwordField) frame_.toolkitHost()->SetFocus(remotePage_->passwordField->textBox, ui::FocusByKeyboard);
  }
  // A password the user typed wrongly, or one that is merely missing, keeps the engine's message
  // and leaves the store untouched.
  if (!refused || !record.usedSavedPassword) return message;
  LOG_INFO("connect: the remembered password for %s was rejected, forgotten", record.target.c_str());
  DevicePrefs::instance().remember_password(record.target, "");
  record.usedSavedPassword = false;
  if (remotePage_) remotePage_->syncSavedPassword();
  return utf8_to_wide("保存的密码已失效，请重新输入");
}

void ControllerSessions::syncRecents() {
  assert_ui_thread();
  if (!remotePage_) return;
  std::vector<std::pair<std::wstring, std::wstring>> recents;
  for (const HistoryItem& item : SessionHistory::instance().recent_targets()) {
    recents.emplace_back(device_code_text(item.target), utf8_to_wide(item.peer));
  }
  remotePage_->recentTargets = std::move(recents);
  remotePage_->syncFrequent();
  // The device and history pages are reloaded only while selected; the remote page gets its list
  // in either case.
  if (contentStack_ && contentStack_->selected == kPageDevices && devicesPage_) {
    devicesPage_->showDeviceBookHealth();
    devicesPage_->reload();
  }
  if (contentStack_ && contentStack_->selected == kPageHistory && historyPage_) historyPage_->reload();
  frame_.watchPresence();
}

void ControllerSessions::checkClipboardInvite() {
  assert_ui_thread();
  if (!remotePage_) return;
  const DWORD sequence = GetClipboardSequenceNumber();
  // The sequence number changes with the clipboard, so the same content is examined once, and an
  // invite already used or declined is not offered again until something new is copied.
  if (sequence == clipboardSeq_) return;
  clipboardSeq_ = sequence;
  std::string text;
  Invitation invitation;
  // The device's own invite, copied to be sent to someone, is no target and counts as not found.
  const bool found = clipboard_get_text(&text) && parse_invitation(text, &invitation) &&
                     invitation.code != wide_to_utf8(hostSide_->deviceCode());
  wipe(&text);
  if (!found) {
    wipe(&invitation.password);
    // Parsing may have filled in parts, or this device's own code. Emptying them makes the
    // assignments below also clear an invite offered earlier.
    invitation = Invitation{};
  } else {
    LOG_INFO("connect: invite found on the clipboard (password %s)", invitation.password.empty() ? "no" : "yes");
  }
  wipe(&invitePassword_);
  inviteCode_ = invitation.code;
  invitePassword_ = invitation.password;
  wipe(&invitation.password);
  remotePage_->showInvite(inviteCode_, !invitePassword_.empty());
  // The notice is for the other pages; on the remote page showInvite() has already been given the
  // invite.
  if (found && contentStack_ && contentStack_->selected != kPageRemote) {
    frame_.toast(theme::Info, utf8_to_wide("检测到连接邀请"), false);
  }
}

void ControllerSessions::useInvite(bool use) {
  assert_ui_thread();
  // The invite is taken out before anything else, so it is used up whether accepted or declined.
  // The members are cleared explicitly because a moved-from string may still hold text.
  const std::string code = std::move(inviteCode_);
  std::string password = std::move(invitePassword_);
  inviteCode_.clear();
  invitePassword_.clear();
  if (remotePage_) remotePage_->showInvite("", false);
  if (use && !code.empty() && remotePage_) {
    const std::wstring display = device_code_text(code);
    std::wstring secret = utf8_to_wide(password);
    remotePage_->setTarget(display, secret);
    remotePage_->codeField->textBox->error = false;
    remotePage_->syncSavedPassword();
    frame_.showPage(kPageRemote);
    // The invite's code passes the same checks as a typed one, and the mode comes from the page's
    // tabs.
    startConnect(display, secret, false, false, false, kConnectAsTabs, nullptr);
    wipe(&secret);
  }
  wipe(&password);
}

}  // namespace kelvaron
