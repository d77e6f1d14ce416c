#include "app/session/SessionPane.h"

#include <algorithm>

#include "app/kit/Ink.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "engine/session/SessionEngine.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

SessionPane::SessionPane(SessionEngine* sessionEngine) : Box(Vertical, 10, Center), engine(sessionEngine) {
  setPadding(24, 48, 24, 24);
  flex = 1;
  title_ = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Subtitle), Ink::Text));
  detail_ = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  detail_->wrap = true;
  detail_->align = 1;
  connections_.push_back(engine->state_changed.connect([this](int state) { onEngineState(state); }));
  connections_.push_back(engine->host_name.connect([this](const std::wstring& name) {
    peerName = name;
    refresh();
  }));
  connections_.push_back(engine->first_frame.connect([this](int, int) {
    pictureShown = true;
    if (updateStage() && onStageChanged) onStageChanged();
    refresh();
  }));
  connections_.push_back(engine->ended.connect([this](const std::wstring& text) {
    endText = text;
    refresh();
  }));
}

SessionPane::~SessionPane() = default;

void SessionPane::begin(const std::wstring& code, bool viewOnlySession) {
  target = code;
  viewOnly = viewOnlySession;
  pictureShown = false;
  closingByUser = false;
  endShown = false;
  endText.clear();
  connectedSince = 0;
  updateStage();
  refresh();
}

void SessionPane::onEngineState(int state) {
  if (state == SessionEngine::Connected && connectedSince == 0) connectedSince = app_now_ms();
  if (state == SessionEngine::Idle) {
    connectedSince = 0;
    pictureShown = false;
    endShown = !closingByUser;
  }
  if (updateStage() && onStageChanged) onStageChanged();
  refresh();
}

bool SessionPane::updateStage() {
  int next = kStageNone;
  switch (engine->engine_state.load()) {
    case SessionEngine::Connecting:
      next = kStageConnecting;
      break;
    case SessionEngine::Connected:
      next = pictureShown ? kStagePicture : kStageLoading;
      break;
    case SessionEngine::Reconnecting:
      next = kStageLinkLost;
      break;
    default:
      // A start whose thread has not published its first state yet still
      // connects; an ended one shows its closed page until the user closes it.
      if (engine->running.load()) {
        next = kStageConnecting;
      } else if (!closingByUser && engine->ends < engine->starts) {
        // The end is on its way to this thread: the page waits for it.
        return false;
      } else {
        next = endShown && !closingByUser ? kStageClosed : kStageNone;
      }
      break;
  }
  if (next == stage) return false;
  stage = next;
  refresh();
  return true;
}

void SessionPane::setCustomBitrate(int32_t mbps) {
  const int32_t value = std::clamp(mbps, 1, 500);
  engine->opt_custom_mbps = value;
  LOG_INFO("session: bitrate %d Mbps", value);
  if (engine->link->connected() && engine->host_admitted.load()) {
    engine->link->send(make_control(ControlKind::CustomBitrate, static_cast<uint32_t>(value)));
  }
}

void SessionPane::setQuality(int32_t preset) {
  engine->opt_quality = preset;
  LOG_INFO("session: quality %d", preset);
  if (engine->link->connected() && engine->host_admitted.load()) {
    engine->link->send(make_control(ControlKind::Quality, static_cast<uint32_t>(preset)));
  }
}

std::wstring SessionPane::peerLabel() const {
  if (!label.empty()) return label;
  if (!peerName.empty()) return peerName;
  return utf8_to_wide("远程会话");
}

std::wstring SessionPane::closePrompt(const SessionPane* pane, const std::vector<SessionPane*>& live) {
  const std::wstring name = pane->peerLabel();
  for (const SessionPane* other : live) {
    if (other != pane && other->peerLabel() == name && !pane->target.empty()) {
      return name + L"（" + pane->target + L"）";
    }
  }
  return name;
}

void SessionPane::refresh() {
  title_->setText(peerLabel());
  const char* text = "";
  switch (stage) {
    case kStageConnecting:
      text = "正在连接…";
      break;
    case kStageLoading:
      text = "正在加载画面…";
      break;
    case kStageLinkLost:
      text = "连接中断，正在重新连接…";
      break;
    case kStageClosed:
      break;
    default:
      text = "";
      break;
  }
  detail_->setText(stage == kStageClosed ? (endText.empty() ? utf8_to_wide("连接已结束") : endText)
                                         : utf8_to_wide(text));
}

}  // namespace kelvaron
