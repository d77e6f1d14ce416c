// The host panel's sections: the voice call, the reverse-control invitation,
// the muted sound, open terminals, recording, the camera request and the
// camera in use above the people; the transfers and the chat preview inside
// the detail block.
#include <algorithm>

#include "app/host/HostPanel.h"
#include "app/host/HostPanelKit.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/shell/TextFormat.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Text.h"
#include "ui/controls/Status.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

namespace {

// Builds the panel's request and status rows once, hidden, and afterwards only toggles them and
// changes their text. Requests for voice, reverse control and camera share a pattern: an ask
// method sets a flag, disables the accepting button, starts an arm timer and shows the section,
// and a clearing method undoes the flag, timer and visibility. Button handlers check that flag
// before calling out. Transfers and chat sit in the detail block and are redrawn from the latest
// values passed in, with a relayout after each change.
constexpr float kIconDip = 16;

// Starts hidden so that an idle panel takes no space for it; the matching ask or sync method
// reveals it.
Box* section(Box* root) {
  Box* box = makeBox(root, Box::Vertical, 8, Box::Stretch);
  box->padding = {14, 0, 14, 12};
  box->visible = false;
  return box;
}

Box* row(ui::Widget* parent) { return makeBox(parent, Box::Horizontal, 8, Box::Center); }

// A negative icon selects kNoIcon, which lets callers leave the argument out; other values are
// cast straight to Icon.
ActionButton* answerButton(Box* parent, const wchar_t* text, int kind, int icon = -1) {
  ActionButton* b = parent->Add(std::make_unique<ActionButton>(
      text, kind, icon < 0 ? kNoIcon : static_cast<Icon>(icon), kNoIcon));
  b->height = 30;
  b->minWidth = 72;
  return b;
}

ActionButton* rowButton(Box* parent, const wchar_t* text) {
  ActionButton* b = parent->Add(std::make_unique<ActionButton>(text, ActionButton::Outline, kNoIcon, kNoIcon));
  b->height = 28;
  return b;
}

TextView* flexText(Box* parent, const wchar_t* text) {
  TextView* t = addPanelText(parent, text, kPanelStyleBody, Ink::Text);
  t->flex = 1;
  return t;
}

// Tolerates a null widget and does nothing when the state already matches, so callers can pass the
// wanted state every time.
void setVisible(ui::Widget* w, bool value) {
  if (w && w->visible != value) w->SetVisible(value);
}

// True for the kinds whose file ends up on this machine. They match entries 0, 3 and 5 of
// kDirections in showTransfers, so a new kind has to be added in both places.
bool isReceived(uint32_t kind) { return kind == 0 || kind == 3 || kind == 5; }

}  // namespace

// Sections appear in the order they are added to root, so moving a block here moves it on screen.
// Handlers copy their callback before calling it, which keeps it alive if the member is reassigned
// during the call.
void HostPanel::buildSections(Box* root) {
  // Voice call.
  voiceSection = section(root);
  Box* voiceTop = row(voiceSection);
  makeIconView(voiceTop, static_cast<Icon>(64), kIconDip, Ink::Info);
  voiceTitle = flexText(voiceTop, L"语音通话请求");
  voiceCountdownText = addPanelText(voiceTop, L"", kPanelStyleCaption, Ink::Muted);
  hangUpButton = answerButton(voiceTop, L"挂断", ActionButton::Danger, 78);
  hangUpButton->onClick = [this] {
    if (!onHangUp) return;
    auto callback = onHangUp;
    callback();
  };
  voiceAnswerRow = row(voiceSection);
  addSpacer(voiceAnswerRow, 0, 0)->flex = 1;
  voiceDeclineButton = answerButton(voiceAnswerRow, L"拒绝", ActionButton::Outline);
  voiceAcceptButton = answerButton(voiceAnswerRow, L"接听", ActionButton::Primary);
  // Ignores clicks once the ringing has ended, for example when the call was cancelled just before
  // the press. It leaves voiceRinging alone; setVoiceLive and cancelVoice change that. Both
  // buttons store their own copy, because this local lambda is gone when the method returns.
  auto voiceAnswer = [this](bool accept) {
    if (!voiceRinging || !onVoiceAnswer) return;
    auto callback = onVoiceAnswer;
    callback(accept, fromController);
  };
  voiceDeclineButton->onClick = [voiceAnswer] { voiceAnswer(false); };
  voiceAcceptButton->onClick = [voiceAnswer] { voiceAnswer(true); };

  // Reverse control.
  reverseSection = section(root);
  Box* reverseTop = row(reverseSection);
  makeIconView(reverseTop, static_cast<Icon>(108), kIconDip, Ink::Accent);
  reverseTitle = flexText(reverseTop, L"对方请求反向控制");
  reverseCountdownText = addPanelText(reverseTop, L"", kPanelStyleCaption, Ink::Muted);
  Box* reverseButtons = row(reverseSection);
  addSpacer(reverseButtons, 0, 0)->flex = 1;
  reverseDeclineButton = answerButton(reverseButtons, L"拒绝", ActionButton::Outline);
  reverseAcceptButton = answerButton(reverseButtons, L"接受", ActionButton::Primary);
  // The same guard as for voice: an answer goes out only while the request is open.
  auto reverseAnswer = [this](bool accept) {
    if (!reverseAsking || !onReverseAnswer) return;
    auto callback = onReverseAnswer;
    callback(accept, fromController);
  };
  reverseDeclineButton->onClick = [reverseAnswer] { reverseAnswer(false); };
  reverseAcceptButton->onClick = [reverseAnswer] { reverseAnswer(true); };

  // Muted sound.
  mutedRow = row(root);
  mutedRow->padding = {14, 0, 14, 12};
  mutedRow->visible = false;
  makeIconView(mutedRow, static_cast<Icon>(118), kIconDip, Ink::Warning);
  flexText(mutedRow, L"本机已被对方静音")->tooltip = L"会话结束后自动恢复";
  unmuteButton = rowButton(mutedRow, L"恢复声音");
  unmuteButton->onClick = [this] {
    if (!onUnmute) return;
    auto callback = onUnmute;
    callback();
  };

  // Open terminals.
  terminalRow = row(root);
  terminalRow->padding = {14, 0, 14, 12};
  terminalRow->visible = false;
  makeIconView(terminalRow, static_cast<Icon>(109), kIconDip, Ink::Warning);
  flexText(terminalRow, L"对方已打开远程终端")->tooltip = L"取消勾选「远程终端」权限可阻止再次打开";
  closeTerminalsButton = rowButton(terminalRow, L"关闭终端");
  closeTerminalsButton->onClick = [this] {
    if (!onCloseTerminals) return;
    auto callback = onCloseTerminals;
    callback();
  };

  // Recording.
  recordingRow = row(root);
  recordingRow->padding = {14, 0, 14, 12};
  recordingRow->visible = false;
  makeIconView(recordingRow, static_cast<Icon>(87), kIconDip, Ink::Warning);
  recordingText = flexText(recordingRow, L"");

  // Camera request and camera in use.
  cameraRequest = section(root);
  Box* cameraTop = row(cameraRequest);
  makeIconView(cameraTop, static_cast<Icon>(12), kIconDip, Ink::Accent);
  flexText(cameraTop, L"对方请求查看摄像头")->tooltip = L"不含声音，可随时关闭";
  cameraCountdownText = addPanelText(cameraTop, L"", kPanelStyleCaption, Ink::Muted);
  Box* cameraButtons = row(cameraRequest);
  addSpacer(cameraButtons, 0, 0)->flex = 1;
  cameraRefuseButton = answerButton(cameraButtons, L"拒绝", ActionButton::Outline);
  cameraAllowButton = answerButton(cameraButtons, L"允许", ActionButton::Primary);
  // Answers only an open request; closing the section is left to clearCameraRequest.
  auto cameraAnswer = [this](bool allow) {
    if (!cameraAsking || !onCameraAnswer) return;
    auto callback = onCameraAnswer;
    callback(allow, fromController);
  };
  cameraRefuseButton->onClick = [cameraAnswer] { cameraAnswer(false); };
  cameraAllowButton->onClick = [cameraAnswer] { cameraAnswer(true); };
  // A row of its own, apart from the request, so each can be shown or hidden without the other.
  cameraLiveRow = row(root);
  cameraLiveRow->padding = {14, 0, 14, 12};
  cameraLiveRow->visible = false;
  makeIconView(cameraLiveRow, static_cast<Icon>(12), kIconDip, Ink::Warning);
  flexText(cameraLiveRow, L"对方正在查看摄像头");
  cameraStopButton = rowButton(cameraLiveRow, L"关闭摄像头");
  cameraStopButton->onClick = [this] {
    if (!onCameraStop) return;
    auto callback = onCameraStop;
    callback();
  };
}

// The detail block calls this while it is still being assembled. Transfers always show their
// summary line, whereas chat stays hidden until setChatPreview reveals it.
void HostPanel::buildTransfersAndChat(Box* detail) {
  transferBlock = makeBox(detail, Box::Vertical, 6, Box::Stretch);
  Box* summaryRow = row(transferBlock);
  makeIconView(summaryRow, static_cast<Icon>(35), kIconDip, Ink::Secondary);
  transferSummary = addPanelText(summaryRow, L"暂无文件传输", kPanelStyleBody, Ink::Secondary);
  transferSummary->flex = 1;
  transferViewButton = summaryRow->Add(std::make_unique<ActionButton>(L"查看", ActionButton::Ghost, kNoIcon, kNoIcon));
  transferViewButton->height = 28;
  transferViewButton->visible = false;
  // showTransfers rebuilds the rows but does not relayout, so the handler does that itself.
  transferViewButton->onClick = [this] {
    transfersExpanded = !transfersExpanded;
    showTransfers();
    relayout();
  };
  transferRows = makeBox(transferBlock, Box::Vertical, 4, Box::Stretch);
  transferRows->visible = false;

  chatBlock = makeBox(detail, Box::Vertical, 12, Box::Stretch);
  chatBlock->visible = false;
  // The divider belongs to the chat block, so hiding chat also removes the line above it.
  chatBlock->Add(std::make_unique<Divider>());
  Box* chatRow = row(chatBlock);
  makeIconView(chatRow, static_cast<Icon>(63), kIconDip, Ink::Secondary);
  chatPreview = addPanelText(chatRow, L"暂无消息", kPanelStyleBody, Ink::Secondary);
  chatPreview->flex = 1;
  chatBadge = chatRow->Add(std::make_unique<ui::Badge>(0, 99));
  chatBadge->visible = false;
  chatButton = chatRow->Add(std::make_unique<ActionButton>(L"聊天", ActionButton::Ghost, kNoIcon, kNoIcon));
  chatButton->height = 28;
  chatButton->onClick = [this] {
    if (!onOpenChat) return;
    auto callback = onOpenChat;
    callback(fromController);
  };
}

// Opens a ringing request and drops any live state. The title must be set again here because
// syncVoice overwrites it during a call and does not restore it.
void HostPanel::askVoice(const std::wstring& name, int32_t seconds) {
  if (!built()) return;
  voiceRinging = true;
  voiceLive = false;
  voiceCountdown = seconds;
  voiceTitle->setText(L"语音通话请求");
  voiceTitle->tooltip = format_text(L"来自 %1，接听后双方麦克风将打开", {shownName(name)});
  // Every new request disables accepting again, even if an earlier one had left the button
  // enabled; declining stays possible at once.
  setWidgetEnabled(voiceAcceptButton, false);
  startTimer(kPanelVoiceArmTimer, kPanelArmMs);
  // The one-second tick is started only while the window is on screen.
  if (hwnd && IsWindowVisible(hwnd)) startTimer(kPanelTickTimer, 1000);
  syncVoice();
  tickClock();
  relayout();
}

// Going live ends the ringing, so the answer row gives way to the hang-up button in syncVoice.
void HostPanel::setVoiceLive(bool live) {
  voiceLive = live;
  if (live) voiceRinging = false;
  stopTimer(kPanelVoiceArmTimer);
  syncVoice();
  relayout();
}

// Does nothing unless a request is ringing, so a late cancel cannot disturb a call that is already
// live.
void HostPanel::cancelVoice() {
  if (!voiceRinging) return;
  voiceRinging = false;
  stopTimer(kPanelVoiceArmTimer);
  syncVoice();
  relayout();
}

// Derives all voice visibility from the two flags, which callers must set first. Ringing shows
// countdown and answers, live shows hang-up, and neither hides the whole section.
void HostPanel::syncVoice() {
  if (!voiceSection) return;
  setVisible(voiceSection, voiceRinging || voiceLive);
  setVisible(voiceCountdownText, voiceRinging);
  setVisible(voiceAnswerRow, voiceRinging);
  setVisible(hangUpButton, voiceLive);
  if (voiceLive) {
    voiceTitle->setText(L"语音通话中");
    voiceTitle->tooltip = L"双方麦克风已打开";
  }
}

// Needs a window as well as built widgets, unlike askVoice, which checks for the window only
// before starting the tick timer.
void HostPanel::askReverse(const std::wstring& name, int32_t seconds) {
  if (!hwnd || !built()) return;
  reverseAsking = true;
  reverseCountdown = seconds;
  reverseTitle->tooltip = format_text(L"接受后将打开 %1 的桌面，对方对本机的控制随即结束", {shownName(name)});
  setWidgetEnabled(reverseAcceptButton, false);
  startTimer(kPanelReverseArmTimer, kPanelArmMs);
  setVisible(reverseSection, true);
  tickClock();
  relayout();
}

// Returns early when nothing is being asked, so it can be called repeatedly without further
// relayouts.
void HostPanel::clearReverseRequest() {
  if (!reverseAsking) return;
  reverseAsking = false;
  stopTimer(kPanelReverseArmTimer);
  setVisible(reverseSection, false);
  relayout();
}

// The row's own visibility serves as the stored state, so a repeated value costs no relayout.
void HostPanel::setMuted(bool muted) {
  if (!mutedRow || mutedRow->visible == muted) return;
  mutedRow->SetVisible(muted);
  relayout();
}

// Only zero against more than zero matters: going from 1 to 3 terminals changes nothing, going
// from 3 to 0 hides the row.
void HostPanel::setTerminalCount(int32_t count) {
  if (!terminalRow || terminalRow->visible == (count > 0)) return;
  terminalRow->SetVisible(count > 0);
  relayout();
}

void HostPanel::setRecordingFlags(bool hostMain, bool controllerMain, bool hostGuest, bool controllerGuest) {
  hostRecordsMain = hostMain;
  controllerRecordsMain = controllerMain;
  hostRecordsGuest = hostGuest;
  controllerRecordsGuest = controllerGuest;
  setRecording();
  relayout();
}

// Merges the main and guest flags for each side, then picks the text. refresh calls it too,
// because the wording depends on peopleCount: with only the other side recording, one person gives
// the singular phrase and two or more the general one. When nobody records, the old text stays in
// the hidden row.
void HostPanel::setRecording() {
  if (!recordingRow) return;
  const bool h = hostRecordsMain || hostRecordsGuest;
  const bool c = controllerRecordsMain || controllerRecordsGuest;
  if (h && c) {
    recordingText->setText(peopleCount > 1 ? L"本机和连接者正在录屏" : L"本机和对方正在录屏");
  } else if (h) {
    recordingText->setText(L"本机正在自动录屏");
  } else if (c) {
    recordingText->setText(peopleCount < 2 ? L"对方正在录屏" : L"有连接者正在录屏");
  }
  setVisible(recordingRow, h || c);
}

void HostPanel::askCamera(int32_t seconds) {
  if (!hwnd || !built()) return;
  cameraAsking = true;
  cameraCountdown = seconds;
  // Writes the first countdown value at once, so 30 seconds reads as 30 秒 as soon as the section
  // appears.
  cameraCountdownText->setText(format_text(L"%1 秒", {std::to_wstring(seconds)}));
  setWidgetEnabled(cameraAllowButton, false);
  startTimer(kPanelCameraArmTimer, kPanelArmMs);
  setVisible(cameraRequest, true);
  relayout();
}

void HostPanel::clearCameraRequest() {
  if (!cameraAsking) return;
  cameraAsking = false;
  stopTimer(kPanelCameraArmTimer);
  setVisible(cameraRequest, false);
  relayout();
}

void HostPanel::setCameraLive(bool live) {
  if (!cameraLiveRow || cameraLiveRow->visible == live) return;
  cameraLiveRow->SetVisible(live);
  relayout();
}

// One unread message is signalled by the dot and accent colour alone; the badge joins in from two.
// With the block hidden, unreadChat becomes 0 whatever was passed, and it is set before
// syncCollapseButton runs.
void HostPanel::setChatPreview(bool shown, const std::wstring& lastText, int32_t unread) {
  if (!chatBlock) return;
  setVisible(chatBlock, shown);
  if (lastText.empty()) {
    chatPreview->setText(L"暂无消息");
  } else {
    chatPreview->setText((unread > 0 ? L"● 对方：" : L"对方：") + chatPreviewLine(lastText));
  }
  chatPreview->ink = unread > 0 ? Ink::Accent : Ink::Secondary;
  chatPreview->Invalidate();
  chatBadge->count = unread;
  chatBadge->Invalidate();
  setVisible(chatBadge, unread > 1);
  unreadChat = shown ? unread : 0;
  syncCollapseButton();
  relayout();
}

// Keeps a copy of the list, because the view button redraws from it later without new input.
void HostPanel::setTransfers(const std::vector<HostTransfer>& list) {
  if (!transferBlock) return;
  transfers = list;
  size_t active = 0;
  size_t received = 0;
  size_t sent = 0;
  for (const HostTransfer& t : transfers) {
    // Active transfers are also counted as received or sent, while statuses 2 and 3 drop out of
    // both. One incoming active, one outgoing with status 1 and one with status 2 give 1 received,
    // 1 sent and 1 in progress.
    if (t.status == 0) ++active;
    if (t.status == 2 || t.status == 3) continue;
    if (isReceived(t.kind)) {
      ++received;
    } else {
      ++sent;
    }
  }
  std::wstring summary = L"暂无文件传输";
  if (!transfers.empty()) {
    summary = format_text(L"收到 %1 个 · 发出 %2 个", {std::to_wstring(received), std::to_wstring(sent)});
    if (active > 0) summary += format_text(L" · %1 个传输中", {std::to_wstring(active)});
  }
  transferSummary->setText(summary);
  setVisible(transferViewButton, !transfers.empty());
  // An empty list also hides the view button, so the expanded state is reset here; a later list
  // then opens collapsed.
  if (transfers.empty()) transfersExpanded = false;
  showTransfers();
  relayout();
}

// Clears and recreates the rows on each call, and stops after the clearing when collapsed, so no
// stale rows remain. Callers do the relayout.
void HostPanel::showTransfers() {
  if (!transferRows) return;
  transferRows->ClearChildren();
  setVisible(transferRows, transfersExpanded);
  transferViewButton->text = transfersExpanded ? L"收起" : L"查看";
  transferViewButton->MarkLayoutDirty();
  if (!transfersExpanded) return;
  // As soon as one transfer carries a label, all rows name their counterpart, with mainName
  // filling in for unlabelled ones. Without labels a general word for the other side is enough.
  const bool anyPeer =
      std::any_of(transfers.begin(), transfers.end(), [](const HostTransfer& t) { return !t.label.empty(); });
  size_t shown = 0;
  // Walks from the end of the list, so the entries added last come first, and stops at
  // kPanelTransferRows.
  for (auto it = transfers.rbegin(); it != transfers.rend() && shown < kPanelTransferRows; ++it, ++shown) {
    const HostTransfer& t = *it;
    Box* line = makeBox(transferRows, Box::Horizontal, 8, Box::Center);
    const bool bad = t.status == 2 || t.status == 3;
    makeIconView(line, static_cast<Icon>(isReceived(t.kind) ? 2 : 8), 14, bad ? Ink::Warning : Ink::Secondary);
    TextView* name = addPanelText(line, display_safe_text(t.name), kPanelStyleCaption, Ink::Text);
    name->flex = 1;
    addPanelText(line, format_bytes(t.first) + L" · " + transferStateText(t), kPanelStyleCaption, Ink::Muted);
    const std::wstring counterpart =
        anyPeer ? L"「" + shownName(t.label.empty() ? mainName : t.label) + L"」" : std::wstring(L"对方");
    static const wchar_t* const kDirections[] = {L"%1发送到本机", L"%1从本机下载", L"本机发送给%1",
                                                 L"本机从%1下载", L"经剪贴板发送给%1", L"经剪贴板从%1接收"};
    // Kinds of 6 and above lie outside the table, so their tooltip has no direction and holds the
    // detail, if there is one.
    std::wstring tip = t.kind < 6 ? format_text(kDirections[t.kind], {counterpart}) : std::wstring();
    if (!t.detail.empty()) tip += L"\n" + display_safe_text(t.detail);
    line->tooltip = tip;
  }
  // Accounts for the entries cut off above: if the limit were 5, a list of 8 would report 3 more.
  // The check also keeps the unsigned subtraction from wrapping.
  if (transfers.size() > kPanelTransferRows) {
    addPanelText(transferRows, format_text(L"另有 %1 个未显示", {std::to_wstring(transfers.size() - kPanelTransferRows)}),
            kPanelStyleCaption, Ink::Muted);
  }
}

}  // namespace kelvaron
