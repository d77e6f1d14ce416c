// The pane's stage: what the engine's state and its connect events mean for
// the page over the picture, with the delays that keep short steps off the
// screen, and the texts and buttons of each page.
#include <algorithm>

#include "app/kit/Icons.h"
#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/SystemProgress.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/EndTexts.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Indexed by the stage value in updateStage's log line, so the order must follow the kStage
// constants and a new stage needs its name here.
const char* const kStageNames[] = {"none", "picture", "connecting", "approval", "verify", "loading", "link-lost", "closed"};

std::wstring w(const char* text) { return utf8_to_wide(text); }

// A text from the host or the connect road as the page shows it: characters
// that could reorder or hide what is read become visible marks.
std::wstring shown(const std::wstring& text) { return display_safe_text(text); }

// "%1 秒" with the milliseconds rounded up to whole seconds.
std::wstring whole_seconds(int64_t ms) {
  // Adding 999 before the division rounds up: 4001 ms reads as 5 seconds and 4000 ms as 4, so a
  // countdown doesn't show 0 while time is left.
  return format_text(w("%1 秒"), {std::to_wstring((ms + 999) / 1000)});
}

}  // namespace

// The ticking flag takes no part, so two views that differ only there count as equal.
bool StageView::operator==(const StageView& o) const {
  return stage == o.stage && busy == o.busy && icon == o.icon && tone == o.tone && showPassword == o.showPassword &&
         passwordOptional == o.passwordOptional && title == o.title && detail == o.detail && hint == o.hint &&
         std::equal(std::begin(actions), std::end(actions), std::begin(o.actions));
}

// Clears all that the stage is worked out from but leaves stage itself alone, so the next
// updateStage still compares with the page on screen. It also clears awaitingFirstState, which
// applySettings sets again afterwards.
void SessionPane::resetStage() {
  stageTimer.stop();
  engineState = previousState = 0;
  awaitingFirstState = endedByUser = showEnded = holdEnded = false;
  admitted = everAdmitted = linkLost = linkLostShown = approvalShown = false;
  hostRebooting = summaryKnown = verifyWrong = false;
  verifyKind = verifyTries = fingerprintKind = 0;
  endKind = 0;
  endDetail = 0;
  stageSince = stateSince = lostSince = 0;
  summaryMs = 0;
  summaryBytes = 0;
  progressCount = 0;
  progressText.clear();
  endText.clear();
}

void SessionPane::onEngineState(int state) {
  // An Idle that arrives before any other state of the new session may belong to the previous one:
  // fewer ends than starts means the newest start is still open, and an end code of 0 means no end
  // is on record. Returning before trackEngineState keeps awaitingFirstState set, so the
  // connecting page stays.
  if (state == SessionEngine::Idle && awaitingFirstState &&
      (engine->ends() < engine->starts() || engine->end_code() == 0)) {
    LOG_INFO("session page: a late end of the previous session ignored, the next one has started");
    viewOnlyForced = false;
    permissions = 127;
    sizeWaitTimer.stop();
    return;
  }
  const bool changed = trackEngineState(state);
  if (state != SessionEngine::Connected) {
    view->setRelativeMouse(false);
    inputResumeTimer.stop();
    idleTimer.stop();
    idleDeadline = 0;
    pictureUnavailable = 0;
    // Clears every slot from kSlotPicture through kSlotIdle by number, so a slot added between
    // these two is cleared on leaving Connected as well.
    for (size_t i = kSlotPicture; i <= kSlotIdle; ++i) slots[i] = PaneNote{};
    refreshBanner();
    clearBusy();
  }
  // Set only while 0, so a reconnect keeps the time of the first connection; Idle sets it back.
  if (state == SessionEngine::Connected && connectedSince == 0) connectedSince = app_now_ms();
  if (state == SessionEngine::Idle) {
    connectedSince = 0;
    permissions = 127;
    // Only view-only forced by the host's permissions ends with the session; the user's own choice
    // stays.
    if (viewOnlyForced) {
      viewOnlyForced = false;
      viewOnly = false;
      applyViewOnly();
    }
    sizeWaitTimer.stop();
    resetBanners();
    // The shell's progress dialogs of this session's transfers go with it.
    if (uploadProgress) uploadProgress->close();
    if (downloadProgress) downloadProgress->close();
    closeDisplayWindows();
    showChatAtEnd();
    closeQuestions();
  }
  fire_callback(onStateChanged, state);
  // For the closed page the callback is normally held back here. onEndText and onSummary, which
  // are accepted once the engine is idle, fire it with their texts in place.
  if (changed && (stage != kStageClosed || holdEnded)) fire_callback(onStageChanged);
}

// Records a new engine state and returns whether the page changed. Facts that hold for one state
// only, such as admitted and the verify kind, are dropped first; everAdmitted survives, since
// later texts and buttons depend on it.
bool SessionPane::trackEngineState(int state) {
  const int32_t before = engineState;
  engineState = state;
  stateSince = app_now_ms();
  awaitingFirstState = false;
  progressText.clear();
  admitted = false;
  verifyKind = 0;
  progressCount = 0;
  std::weak_ptr<bool> token = alive;
  if (state != SessionEngine::Idle) {
    fingerprintKind = 0;
    showEnded = holdEnded = false;
    if (state == SessionEngine::Connecting) {
      stageTimer.stop();
    } else if (state == SessionEngine::Connected) {
      hostRebooting = false;
      // A session that was never admitted has no picture to restore, so a drop during connecting
      // is forgotten and the approval page can follow. After an admission linkLost stays set here,
      // and the page remains link-lost while the host is asked again.
      if (!everAdmitted) linkLost = linkLostShown = false;
      if (!linkLost) {
        approvalShown = false;
        // The approval page waits for this delay; if the session is admitted earlier, updateStage
        // takes the admitted branch and the approval page is skipped.
        stageTimer.start(kApprovalDelayMs, [this, token] {
          if (token.expired()) return;
          approvalShown = true;
          if (updateStage()) fire_callback(onStageChanged);
        });
      }
    } else if (state == SessionEngine::Reconnecting) {
      // Dated back by kLostLeadMs, so the countdown in stageText runs out that much earlier than
      // one started now.
      lostSince = app_now_ms() - kLostLeadMs;
      // Only the first drop starts the delay; a repeated Reconnecting state moves lostSince but
      // doesn't put the page off again.
      if (!linkLost) {
        linkLost = true;
        linkLostShown = false;
        stageTimer.start(kLinkLostDelayMs, [this, token] {
          if (token.expired()) return;
          linkLostShown = true;
          if (updateStage()) fire_callback(onStageChanged);
        });
      }
    }
    return updateStage();
  }
  stageTimer.stop();
  previousState = before;
  linkLost = linkLostShown = false;
  // More starts than ends means the next connect has already begun, so the engine's end code and
  // host reason no longer describe this end. The kind becomes kEndOther and the detail 0.
  const bool replaced = engine->ends() < engine->starts();
  int kind = engine->end_code();
  if (replaced || kind == 0) {
    LOG_INFO("session page: the end kind was already cleared by the next connect, shown as other");
    kind = kEndOther;
  } else if (kind == kEndUser) {
    endedByUser = true;
  }
  if (!endedByUser) {
    showEnded = true;
    holdEnded = false;
    endKind = kind;
    endDetail = replaced ? 0 : engine->host_end_reason();
    endText.clear();
    summaryKnown = false;
    // The closed page goes away by itself after kClosedHoldMs unless onEndText arrives first,
    // which stops this timer and sets holdEnded.
    stageTimer.start(kClosedHoldMs, [this, token] {
      if (token.expired() || holdEnded) return;
      showEnded = false;
      if (updateStage()) fire_callback(onStageChanged);
    });
  }
  return updateStage();
}

void SessionPane::onVerify(int kind, int tries, bool wrong) {
  if (engineState != SessionEngine::Connected) return;
  verifyKind = kind;
  verifyTries = tries;
  verifyWrong = wrong;
  // A second wrong code leaves the stage at verify, so updateStage returns false; the range test
  // still fires the callback so that the new text and remaining tries are shown.
  if (updateStage() || (stage >= kStageConnecting && stage <= kStageClosed)) fire_callback(onStageChanged);
}

// Accepted only after the session's own end. It pins the closed page by stopping the hold timer,
// yet an end made by the user still shows no page, because updateStage checks endedByUser.
void SessionPane::onEndText(const std::wstring& text) {
  if (engineState != SessionEngine::Idle || awaitingFirstState) return;
  stageTimer.stop();
  showEnded = holdEnded = true;
  endText = text;
  if (updateStage() || (stage >= kStageConnecting && stage <= kStageClosed)) fire_callback(onStageChanged);
}

void SessionPane::onSummary(uint32_t durationMs, uint64_t bytes) {
  if (engineState != SessionEngine::Idle || awaitingFirstState) return;
  summaryKnown = true;
  summaryMs = durationMs;
  summaryBytes = bytes;
  if (updateStage() || (stage >= kStageConnecting && stage <= kStageClosed)) fire_callback(onStageChanged);
}

// Picks the page from the recorded facts; the order of the branches is their priority. A verify
// request, for example, comes before a lost link, so a code asked for during a reconnect can be
// entered. Returns true only when the page changed.
bool SessionPane::updateStage() {
  int32_t next = stage;
  if (endedByUser && !engine->running()) {
    // This side ended the session and the engine has stopped: the end is
    // on its way to this thread and shows no page.
    next = kStageNone;
  } else if (engineState == SessionEngine::Idle) {
    next = awaitingFirstState ? kStageConnecting : (showEnded && !endedByUser ? kStageClosed : kStageNone);
  } else if (engineState == SessionEngine::Connected && !admitted && verifyKind != 0) {
    next = kStageVerify;
  } else if (linkLost) {
    // Until the delay has passed, next keeps the current stage, so a short drop leaves the picture
    // on screen.
    if (linkLostShown) next = kStageLinkLost;
  } else if (engineState == SessionEngine::Connecting) {
    next = kStageConnecting;
  } else if (admitted) {
    next = sizeKnown ? kStagePicture : kStageLoading;
  } else if (approvalShown) {
    next = kStageApproval;
  }
  if (next == stage) return false;
  stage = next;
  stageSince = app_now_ms();
  LOG_INFO("session page: %s", kStageNames[stage]);
  refreshBanner();
  syncViewShown();
  return true;
}

// Builds the page's texts and buttons from the current fields without changing the pane. Waiting
// times and countdowns come from the clock at the call, so a page marked ticking has to be asked
// for again to move on.
StageView SessionPane::stageText() const {
  StageView v;
  v.stage = stage;
  const int64_t now = app_now_ms();
  const int64_t elapsed = now - stageSince;
  const std::wstring waited =
      elapsed > 4999 ? w("已等 ") + format_duration(static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX)))
                     : std::wstring();
  const auto set = [&v](uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    v.actions[0] = a;
    v.actions[1] = b;
    v.actions[2] = c;
  };
  switch (stage) {
    case kStageConnecting: {
      v.busy = 1;
      v.ticking = true;
      // The label comes first, then the name the peer gave, then the device code. The choice
      // passes through shown() because it may hold text from the host.
      const std::wstring name = !label.empty() ? label
                                : !peerName.empty() ? peerName
                                                    : device_code_text(wide_to_utf8(deviceCode));
      v.title = format_text(w("正在连接「%1」…"), {shown(name)});
      v.detail = progressCount > 1 && !progressText.empty() ? shown(progressText) : w("正在建立加密连接…");
      if (elapsed > 9999) v.detail += w("\n连接较慢");
      v.hint = waited;
      set(kActionCancel);
      break;
    }
    case kStageApproval:
      v.icon = static_cast<uint32_t>(Icon::UserPlus);
      v.tone = 1;
      v.ticking = true;
      v.title = w("等待对方同意");
      v.detail = w("连接请求已发送");
      v.hint = waited;
      set(kActionCancel);
      break;
    case kStageVerify:
      v.icon = static_cast<uint32_t>(Icon::ShieldCheck);
      v.tone = 1;
      v.title = w("需要验证");
      if (verifyKind == 2) {
        v.detail = w(verifyWrong ? "Windows 密码错误，请重新输入" : "请输入对方的 Windows 密码");
      } else {
        v.detail = w(verifyWrong ? "验证码错误，请重新输入" : "请输入双因素验证码");
      }
      if (verifyWrong && verifyTries > 0) v.hint = format_text(w("剩余 %1 次"), {std::to_wstring(verifyTries)});
      set(kActionCancel);
      break;
    case kStageLoading: {
      v.busy = 1;
      v.ticking = true;
      v.title = w("正在加载画面…");
      // A known reason for the missing picture goes before the guess made from the waiting time
      // alone.
      if (pictureUnavailable == 3) {
        v.detail = w("对方未以管理员身份运行，无法操作此窗口");
      } else if (pictureUnavailable == 1) {
        v.detail = w("对方处于 UAC 或锁屏界面");
      } else if (pictureUnavailable != 0) {
        v.detail = w("对方画面暂不可用，正在恢复…");
      } else if (elapsed >= kSlowHintMs) {
        v.detail = w("对方可能处于锁屏或 UAC 界面");
      }
      v.hint = waited;
      if (pictureUnavailable != 0 || elapsed >= kSlowHintMs) {
        // The logon password button needs the host's feature bit 0x4, control that isn't
        // view-only, and the input permission; without one of them only refresh and disconnect
        // remain.
        const bool logon = (engine->host_features() & 0x4) && !viewOnly && (permissions & kPermissionInput);
        if (logon) {
          set(kActionRefresh, kActionLogonPassword, kActionDisconnect);
        } else {
          set(kActionRefresh, kActionDisconnect);
        }
      } else {
        set(kActionDisconnect);
      }
      break;
    }
    case kStageLinkLost:
      v.busy = 1;
      v.ticking = true;
      v.title = w("连接中断，正在重连…");
      if (engineState != SessionEngine::Connected) {
        // Time left of the deadline that applies, a separate one for a rebooting host. It can be
        // zero or negative, so both branches test it before it is shown or cast to unsigned.
        const int64_t remaining = lostSince + (hostRebooting ? kRebootDeadlineMs : kReconnectDeadlineMs) - now;
        if (hostRebooting) {
          v.title = w("对方正在重启");
          v.detail = w("重启后自动重连");
          if (remaining > 0) {
            v.hint = format_text(w("%1 后停止重试"), {format_duration(static_cast<uint32_t>(remaining))});
          }
        } else {
          v.detail = remaining > 0 ? format_text(w("%1 后停止重试"), {whole_seconds(remaining)}) : w("最后一次重试");
        }
      } else {
        // The link is back but the session is still marked lost, so there is no countdown; the
        // slow hint counts from the last state change, not from the drop.
        v.detail = w("已重连，正在恢复画面");
        if (now - stateSince >= kSlowHintMs) v.detail += w("\n对方可能需要再次确认");
      }
      set(kActionDisconnect);
      break;
    case kStageClosed: {
      std::wstring detail = shown(endText.empty() ? w("连接已断开") : endText);
      const std::wstring stop = w("。");
      // Removes every full stop at the end, so "abc。。" becomes "abc".
      while (detail.size() >= stop.size() && detail.compare(detail.size() - stop.size(), stop.size(), stop) == 0) {
        detail.resize(detail.size() - stop.size());
      }
      v.detail = detail;
      const uint32_t again = everAdmitted ? kActionReconnect : kActionRetry;
      const auto look = [&v](Icon icon, uint32_t tone, const char* title) {
        v.icon = static_cast<uint32_t>(icon);
        v.tone = tone;
        v.title = w(title);
      };
      // A pending fingerprint check replaces whatever the end kind would show. This break leaves
      // the outer switch, so the summary line is skipped too.
      if (fingerprintKind != 0) {
        look(Icon::ShieldCheck, 1, "等待核对设备指纹");
        v.detail = w(fingerprintKind == 1 ? "首次连接此设备" : "对方设备指纹与上次不同");
        set(kActionCancel);
        break;
      }
      // A case that doesn't touch v.detail keeps the end text prepared above; the others replace
      // or clear it.
      switch (endKind) {
        case kEndHostRefused:
          look(Icon::XCircle, 2, "对方已拒绝");
          v.detail.clear();
          set(again, kActionClose);
          break;
        case kEndHostUnconfirmed:
          look(Icon::Clock, 2, "对方未确认");
          v.detail = w("连接请求已超时。对方无人值守时请输入密码连接");
          set(again, kActionClose);
          // The password field is only an offer here, since the plain retry button works without
          // it; the two password cases below ask for one and leave passwordOptional unset.
          v.showPassword = v.passwordOptional = true;
          break;
        case kEndWrongPassword:
          look(Icon::Lock, 2, "密码错误");
          v.detail = w("请向对方确认密码");
          set(kActionConnect, kActionClose);
          v.showPassword = true;
          break;
        case kEndPasswordNeeded:
          look(Icon::Lock, 2, "需要输入密码");
          v.detail.clear();
          set(kActionConnect, kActionClose);
          v.showPassword = true;
          break;
        case kEndHostOffline:
          look(Icon::Power, 2, "对方不在线");
          v.detail = w("请确认设备代码正确，且对方已开启远程控制");
          set(again, kActionClose);
          break;
        case kEndHostNoAnswer:
          look(Icon::Clock, 2, "对方无响应");
          v.detail.clear();
          set(again, kActionClose);
          break;
        case kEndVersion:
          look(Icon::XCircle, 3, "版本不兼容");
          set(kActionClose);
          break;
        case kEndTooMany:
          look(Icon::Ban, 3, "连接被拒绝");
          set(kActionClose);
          break;
        case kEndHostFull:
        case kEndHostBusy:
          look(Icon::Clock, 2, "对方正忙");
          set(again, kActionClose);
          break;
        case kEndSecondFactor:
          look(Icon::Shield, 2, "验证失败");
          set(again, kActionClose);
          break;
        case kEndReconnectGaveUp:
          look(Icon::AlertTriangle, 2, "连接已断开");
          if (!hostRebooting) {
            v.detail = format_text(w("%1 内未能重连，请检查网络或确认对方在线"),
                                   {format_text(w("%1 秒"), {std::to_wstring(kReconnectDeadlineMs / 1000)})});
          }
          set(kActionReconnect, kActionClose);
          break;
        case kEndAccount:
          look(Icon::User, 2, "需要登录");
          set(kActionSignIn, kActionClose);
          break;
        case kEndHostNoServer:
          look(Icon::Cloud, 2, "对方无法连接服务器");
          v.detail = w("请对方检查网络");
          set(again, kActionClose);
          break;
        default:
          // Kinds without a case of their own, kEndOther among them, are told apart by how far the
          // session got: never admitted is a failed connection, an end out of Reconnecting is a
          // broken one, and the rest is a normal end.
          if (previousState != SessionEngine::Connected && endDetail == 6) {
            look(Icon::XCircle, 3, "身份验证失败");
            set(kActionClose);
          } else if (!everAdmitted) {
            look(Icon::AlertTriangle, 2, "连接失败");
            set(kActionRetry, kActionClose);
          } else if (previousState == SessionEngine::Reconnecting) {
            look(Icon::AlertTriangle, 2, "连接已断开");
            set(kActionReconnect, kActionClose);
          } else {
            look(Icon::LogOut, 0, "会话已结束");
            set(kActionReconnect, kActionClose);
          }
          break;
      }
      // Duration and traffic appear only for a session that was admitted and whose summary has
      // arrived.
      if (everAdmitted && summaryKnown) {
        v.hint = format_text(w("时长 %1 · 流量 %2"), {format_duration(summaryMs), format_bytes(summaryBytes)});
      }
      break;
    }
    default:
      break;
  }
  return v;
}

}  // namespace kelvaron
