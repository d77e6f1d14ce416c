/*
 * Keeps the messages of one conversation and mirrors them as captions and bubbles in a scrolled
 * column. A new message is cleaned, stored and appended by layoutMessage; when the history is cut,
 * rebuild replays what is left from empty grouping state. Nothing scrolls at once: methods set
 * scrollRequest and mark the layout dirty, and Layout serves the request when the new heights are
 * known. onScrolled sets atBottom from the reader's position, and addMessage reads it to choose
 * between following and counting as unread.
 */
#include "app/host/ChatView.h"

#include "app/host/ChatInput.h"
#include "app/host/ChatWidgets.h"
#include "app/shell/AppClock.h"

namespace kelvaron {

namespace {

constexpr wchar_t kUndisplayable[] = L"（无法显示的内容）";

}  // namespace

ChatView::ChatView() : Box(Vertical, 10, Stretch) {
  stage = Add(std::make_unique<ChatStage>());
  stage->flex = 1;
  column = stage->scroll->SetContent(std::make_unique<Box>(Vertical, 0, Stretch));
  column->padding = {0, 6, 12, 8};
  input = Add(std::make_unique<ChatInput>());
  input->padding.right = 12;
  input->onSend = [this](const std::wstring& text) {
    if (!onSend) return false;
    auto callback = onSend;
    return callback(text);
  };
  stage->scroll->onScroll = [this](bool byUser) { onScrolled(byUser); };
  stage->jump->onClick = [this] {
    atBottom = true;
    unread = 0;
    scrollRequest = Animate;
    refreshUnread();
    relayout();
  };
  refreshUnread();
}

ChatView::~ChatView() = default;

void ChatView::relayout() { MarkLayoutDirty(); }

void ChatView::addMessage(int kind, const std::wstring& text, int64_t time, bool live) {
  std::wstring clean = clean_chat_text(text);
  if (clean.empty()) clean = kUndisplayable;
  messages.push_back({kind, std::move(clean), time});
  ++messageCount;
  bool justTrimmed = false;
  // Message 601 sets off the cut: the front is popped until 500 are counted, so 101 go at once and
  // the full rebuild comes once in 101 messages, not with each one. Notes are popped on the way
  // without lowering the count, as addNote did not raise it.
  if (messageCount > kChatMaxMessages) {
    while (messageCount > kChatKeptMessages && !messages.empty()) {
      if (messages.front().kind != ChatMessage::Note) --messageCount;
      messages.pop_front();
    }
    trimmed = true;
    justTrimmed = true;
    rebuild();
  } else {
    layoutMessage(messages.back());
  }
  if (live) {
    if (kind == ChatMessage::Sent || atBottom) {
      atBottom = true;
      scrollRequest = justTrimmed ? Jump : Animate;
    } else if (kind == ChatMessage::Received) {
      ++unread;
    }
  } else if (atBottom) {
    scrollRequest = Jump;
  }
  refreshUnread();
  relayout();
}

// Notes skip the cleaning and the count, and pull the view to the end even while older messages
// are being read.
void ChatView::addNote(const std::wstring& text) {
  messages.push_back({ChatMessage::Note, text, 0});
  layoutMessage(messages.back());
  atBottom = true;
  scrollRequest = Animate;
  refreshUnread();
  relayout();
}

void ChatView::markTrimmed() {
  if (trimmed) return;
  trimmed = true;
  rebuild();
  refreshUnread();
}

void ChatView::layoutMessage(const ChatMessage& m) {
  const bool first = column->children.empty();
  if (m.kind == ChatMessage::Note) {
    column->Add(std::make_unique<ChatCaption>(ChatCaption::Note, m.text, false, L"", first ? 0.0f : 12.0f));
    // The next message gets its sender caption again, but lastDay stays, so the day is not
    // repeated.
    lastWasMessage = false;
    return;
  }
  const bool mine = m.kind == ChatMessage::Sent;
  const int64_t day = day_number(m.time);
  // Compared with the previous message, not the first of the group, so a run may span more than
  // three minutes. A step of exactly 180000 ms still groups, 180001 does not, and a time that goes
  // backwards starts a new caption.
  const bool grouped = lastWasMessage && day == lastDay && lastWasMine == mine && m.time - lastTime >= 0 &&
                       m.time - lastTime <= kChatGroupMs;
  float gap = 4;
  if (!grouped) {
    const bool dayCaption = day != lastDay;
    if (dayCaption) {
      column->Add(std::make_unique<ChatCaption>(ChatCaption::Day, day_label(m.time, app_wall_ms()), false, L"",
                                                first ? 0.0f : 14.0f));
    }
    const float margin = dayCaption ? 8.0f : (column->children.empty() ? 0.0f : 12.0f);
    auto* caption = column->Add(std::make_unique<ChatCaption>(ChatCaption::Sender, mine ? L"我" : peerName, mine,
                                                              chat_time_text(m.time), margin));
    if (!mine) theirCaptions.push_back(caption);
    gap = 3;
  }
  auto* bubble = column->Add(std::make_unique<ChatBubble>(m.text, mine));
  bubble->topGap = gap;
  lastWasMessage = true;
  lastWasMine = mine;
  lastTime = m.time;
  lastDay = day;
}

void ChatView::rebuild() {
  column->ClearChildren();
  // These pointers lead to captions just removed from the column; setPeerName would write through
  // them.
  theirCaptions.clear();
  lastWasMessage = false;
  lastWasMine = false;
  lastTime = 0;
  lastDay = 0;
  if (trimmed) {
    column->Add(std::make_unique<ChatCaption>(
        ChatCaption::Note, L"仅显示最近 " + std::to_wstring(kChatKeptMessages) + L" 条消息", false, L"", 0.0f));
  }
  for (const ChatMessage& m : messages) layoutMessage(m);
  if (atBottom) scrollRequest = Jump;
  relayout();
}

void ChatView::refreshUnread() {
  // Any child counts, so a note or the notice of a cut history also hides the empty state.
  const bool empty = column->children.empty();
  if (stage->empty->visible != empty) stage->empty->SetVisible(empty);
  const bool showJump = unread > 0;
  const std::wstring text = std::to_wstring(unread) + L" 条新消息";
  if (stage->jump->text != text) {
    stage->jump->text = text;
    stage->jump->Invalidate();
  }
  if (stage->jump->visible != showJump) stage->jump->SetVisible(showJump);
  stage->MarkLayoutDirty();
}

void ChatView::clear() {
  messages.clear();
  trimmed = false;
  column->ClearChildren();
  theirCaptions.clear();
  messageCount = 0;
  lastWasMessage = false;
  lastWasMine = false;
  lastTime = 0;
  lastDay = 0;
  atBottom = true;
  scrollRequest = Jump;
  unread = 0;
  input->reset();
  refreshUnread();
  relayout();
}

void ChatView::setPeerName(const std::wstring& name) {
  const std::wstring value = name.empty() ? L"对方" : name;
  if (value == peerName) return;
  peerName = value;
  for (ChatCaption* c : theirCaptions) c->text = value;
  relayout();
}

void ChatView::jumpToLatest() {
  atBottom = true;
  unread = 0;
  scrollRequest = Jump;
  refreshUnread();
  relayout();
}

void ChatView::onScrolled(bool byUser) {
  ChatScroll* scroll = stage->scroll;
  // While the view's own glide runs, growing content can move the end past its target;
  // autoScrollRunning keeps atBottom set then. The user's scrolling or the end of the glide lifts
  // that.
  if (byUser || !scroll->scroll.Running()) autoScrollRunning = false;
  if (scroll->headedForEnd()) {
    atBottom = true;
    if (unread != 0) {
      unread = 0;
      refreshUnread();
    }
  } else if (!autoScrollRunning) {
    atBottom = false;
  }
}

void ChatView::Layout(const ui::LayoutContext& context) {
  Box::Layout(context);
  ChatScroll* scroll = stage->scroll;
  const float columnHeight = scroll->contentHeight;
  const float viewport = scroll->Height();
  const bool changed = columnHeight != lastColumnHeight || viewport != lastViewportHeight;
  lastColumnHeight = columnHeight;
  lastViewportHeight = viewport;
  // Needs the heights from Box::Layout above. A resize or a grown column also takes a view that
  // was at the bottom to the new end; the request is cleared here, so it is served once.
  if (scrollRequest != NoScroll || (atBottom && changed)) {
    const bool animated = scrollRequest == Animate;
    scrollRequest = NoScroll;
    scroll->ScrollTo(scroll->MaxScroll(), animated);
    autoScrollRunning = animated && scroll->scroll.Running();
  }
}

}  // namespace kelvaron
