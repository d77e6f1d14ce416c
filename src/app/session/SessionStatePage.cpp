/*
 * Shows a session's stage as one centred column and turns its buttons, Enter in the password field
 * and Escape into the owner's callbacks. refresh takes a StageView from the bound pane, and apply
 * updates the widgets only when it differs from shownView. Clicks and keys are then resolved
 * against shownView, so they act on what is on screen. Measure and Layout share contentHeight, and
 * both depend on the order in which the constructor adds the children. heldFocus remembers, until
 * another pane is bound, that the keyboard focus was in the page.
 */
#include "app/session/SessionStatePage.h"

#include <algorithm>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "ui/controls/Status.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

struct ActionLook {
  const char* label;
  const char* tooltip;
};

ActionLook action_look(uint32_t action) {
  switch (action) {
    case kActionCancel: return {"取消", ""};
    case kActionRetry: return {"重试", ""};
    case kActionReconnect: return {"重新连接", ""};
    case kActionConnect: return {"连接", ""};
    case kActionClose: return {"关闭", ""};
    case kActionRefresh: return {"刷新画面", "重新获取完整画面"};
    case kActionLogonPassword: return {"输入登录密码", "在对方登录界面输入密码"};
    case kActionDisconnect: return {"断开", ""};
    case kActionSignIn: return {"登录", "登录后继续连接"};
    default: return {"", ""};
  }
}

// The actions that go on: the first of them on a page is its primary button.
bool goes_on(uint32_t action) {
  return action == kActionRetry || action == kActionReconnect || action == kActionConnect ||
         action == kActionRefresh || action == kActionSignIn;
}

// The glyph's tone as a theme tone.
int theme_tone(uint32_t tone) {
  switch (tone) {
    case 1: return theme::Info;
    case 2: return theme::Warning;
    case 3: return theme::Danger;
    default: return theme::Neutral;
  }
}

}  // namespace

// ---- StageGlyph ----

ui::Size StageGlyph::Measure(const ui::LayoutContext&, float) { return {kStageGlyphDip, kStageGlyphDip}; }

void StageGlyph::Paint(ui::Painter& painter) {
  const ui::Point centre{Width() / 2, Height() / 2};
  const int t = theme_tone(tone);
  painter.FillCircle(centre, kStageGlyphDip / 2, theme::toneSoft(t));
  drawIcon(painter, icon, centre, 26, theme::toneColor(t));
}

// ---- SessionStatePage ----

SessionStatePage::SessionStatePage() {
  // The order of the Add calls is the index into kGaps: spinner 0, glyph 1, title 2, detail 3,
  // password 4, buttons 5, hint 6. A new or moved child needs both copies of that table changed.
  spinner = Add(std::make_unique<ui::Spinner>(2));
  glyph = Add(std::make_unique<StageGlyph>());
  title = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Title), Ink::Text));
  title->wrap = true;
  title->align = 1;
  detail = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  detail->wrap = true;
  detail->align = 1;
  password = Add(std::make_unique<TextField>(utf8_to_wide("连接密码"), L""));
  password->MakePassword();
  password->textBox->maxLength = kStagePasswordMax;
  // Enter takes the same path as the retry, reconnect and connect buttons, including the check for
  // a missing password.
  password->textBox->onSubmit = [this](const std::wstring&) { runAction(kActionRetry); };
  password->textBox->onChange = [this](const std::wstring&) {
    if (!password->textBox->error) return;
    password->textBox->error = false;
    password->textBox->Invalidate();
  };
  buttonRow = Add(std::make_unique<Box>(Box::Horizontal, 10, Box::Center));
  for (size_t i = 0; i < 3; ++i) {
    buttons[i] = buttonRow->Add(std::make_unique<ActionButton>(L"", ActionButton::Outline, kNoIcon, kNoIcon));
    buttons[i]->minWidth = 96;
    // Captures the position, not the action: the action is looked up at the click, so apply can
    // give a button a new meaning without rewiring it.
    buttons[i]->onClick = [this, i] { runAction(shownView.actions[i]); };
  }
  hint = Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Muted));
  hint->wrap = true;
  hint->align = 1;
  // Everything starts hidden because apply returns early for a view equal to the initial shownView
  // and would then hide nothing.
  for (auto& child : children) child->visible = false;
  visible = false;
}

SessionStatePage::~SessionStatePage() = default;

// Adds up the visible children, each but the first with its gap above. A glyph of 56, a title of
// 28 and a detail of 20 give 56 + 12 + 28 + 8 + 20 = 124. Layout must offer the same widths and
// use the same gaps, or the column is no longer centred.
float SessionStatePage::contentHeight(const ui::LayoutContext& context, float width) {
  static constexpr float kGaps[] = {0, 0, 12, 8, 12, 20, 12};
  float height = 0;
  bool first = true;
  for (size_t i = 0; i < children.size(); ++i) {
    ui::Widget* child = children[i].get();
    if (!child->visible) continue;
    float h = child->Measure(context, child == password ? std::min(kStagePasswordDip, width) : width).height;
    // Spinner and glyph both take a row of at least 56, so a small spinner giving way to the glyph
    // does not move the title.
    if (child == spinner || child == glyph) h = std::max(h, kStageGlyphDip);
    height += (first ? 0 : kGaps[i]) + h;
    first = false;
  }
  return height;
}

ui::Size SessionStatePage::Measure(const ui::LayoutContext& context, float availableWidth) {
  // A page 500 wide gives a column of 420, one 300 wide gives 260, and below 40 the column is 0
  // rather than negative.
  const float width = std::clamp(availableWidth - 2 * kStageMarginDip, 0.0f, kStageColumnMaxDip);
  return {availableWidth, contentHeight(context, width) + 2 * kStageMarginDip};
}

void SessionStatePage::Layout(const ui::LayoutContext& context) {
  static constexpr float kGaps[] = {0, 0, 12, 8, 12, 20, 12};
  const float width = std::clamp(Width() - 2 * kStageMarginDip, 0.0f, kStageColumnMaxDip);
  const float left = (Width() - width) / 2;
  // Centred, but never above the top margin: content of 300 in a page of 200 would start at -50
  // and is put at 20, so the overflow is cut at the bottom and the title stays in view.
  float y = std::max(kStageMarginDip, (Height() - contentHeight(context, width)) / 2);
  bool first = true;
  for (size_t i = 0; i < children.size(); ++i) {
    ui::Widget* child = children[i].get();
    if (!child->visible) {
      child->bounds = {};
      continue;
    }
    const float offered = child == password ? std::min(kStagePasswordDip, width) : width;
    ui::Size size = child->Measure(context, offered);
    // Texts take the whole column and centre their lines themselves; the other children keep their
    // measured width and are centred by x below. A 280 wide password field in a column of 420
    // starts 70 in.
    size.width = std::min(child == detail || child == title || child == hint ? width : size.width, offered);
    float h = size.height;
    if (child == spinner || child == glyph) h = std::max(h, kStageGlyphDip);
    y += first ? 0 : kGaps[i];
    first = false;
    const float x = left + (width - size.width) / 2;
    // Centres a child in a row taller than itself: a 32 high spinner in its 56 row sits 12 down.
    const float top = y + (h - size.height) / 2;
    child->bounds = {x, top, x + size.width, top + size.height};
    child->Layout(context);
    y += h;
  }
}

void SessionStatePage::Paint(ui::Painter& painter) {
  theme::current();
  painter.FillRect({0, 0, Width(), Height()}, theme::palette.windowBackground);
}

void SessionStatePage::setPane(SessionPane* p) {
  // Another pane must not receive the password typed for the previous one. Binding the same pane
  // again keeps the text and only refreshes.
  if (p != pane) {
    pane = p;
    password->textBox->SetText(L"");
    password->textBox->error = false;
    heldFocus = false;
  }
  refresh();
}

void SessionStatePage::refresh() {
  apply(pane ? pane->stageText() : StageView{});
  // Each tick comes back here through OnTimer and schedules again, until apply takes over a view
  // that does not tick.
  if (ticking && FindHost()) ScheduleTimer(kStageTickMs);
}

void SessionStatePage::OnTimer() {
  if (pane && ticking) refresh();
}

bool SessionStatePage::focusInside() const {
  ui::Host* h = FindHost();
  if (!h) return false;
  for (const ui::Widget* w = h->focus; w; w = w->parent) {
    if (w == this) return true;
  }
  return false;
}

void SessionStatePage::apply(const StageView& view) {
  ticking = view.ticking;
  // Stops the regular ticks from laying the page out again or moving the focus while nothing has
  // changed. ticking is taken over before this test, since refresh reads it afterwards.
  if (view == shownView) return;
  // Has to be read before widgets are hidden or the focus is moved below.
  const bool focusWasInside = focusInside();
  if (focusWasInside) heldFocus = true;
  // Typed text survives changes of view while the field stays, and is wiped once the field goes,
  // so a later prompt starts empty.
  if (shownView.showPassword && !view.showPassword) {
    password->textBox->SetText(L"");
    password->textBox->error = false;
  }
  const bool sameStage = view.stage == shownView.stage;
  shownView = view;
  // Relies on the numeric order of the stage constants, as OnKeyDown does.
  const bool shown = view.stage >= kStageConnecting && view.stage <= kStageClosed;
  SetVisible(shown);
  spinner->SetVisible(view.busy != 0);
  spinner->spinning = shown && view.busy != 0;
  glyph->SetVisible(view.busy == 0 && view.icon != static_cast<uint32_t>(kNoIcon));
  glyph->icon = static_cast<Icon>(view.icon);
  glyph->tone = view.tone;
  glyph->Invalidate();
  title->setText(view.title);
  title->SetVisible(!view.title.empty());
  detail->setText(view.detail);
  detail->SetVisible(!view.detail.empty());
  hint->setText(view.hint);
  hint->SetVisible(!view.hint.empty());
  password->SetVisible(view.showPassword);
  password->textBox->placeholder = utf8_to_wide(view.passwordOptional ? "连接密码（选填）" : "连接密码");
  password->textBox->Invalidate();
  bool primaryTaken = false;
  bool anyButton = false;
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t action = view.actions[i];
    ActionButton* b = buttons[i];
    b->SetVisible(action != kActionNone);
    if (action == kActionNone) continue;
    anyButton = true;
    const ActionLook look = action_look(action);
    b->text = utf8_to_wide(look.label);
    b->tooltip = utf8_to_wide(look.tooltip);
    // Only the first action that goes on is primary: Cancel, Retry, Connect gives outline,
    // primary, outline.
    const bool primary = !primaryTaken && goes_on(action);
    primaryTaken = primaryTaken || primary;
    b->kind = primary ? ActionButton::Primary : ActionButton::Outline;
    b->Invalidate();
  }
  buttonRow->SetVisible(anyButton);
  MarkLayoutDirty();
  Invalidate();
  if (shown && heldFocus) {
    // Within one stage the focus stays where the user put it, so a changed detail text does not
    // pull it away. A new stage moves it to the field or button that goes on. With neither present
    // it is cleared, because the focused button may now stand for another action.
    if (sameStage && focusInside()) return;
    if (!focusField()) {
      if (ui::Host* h = FindHost(); h && focusInside()) h->ClearFocus(false);
    }
  }
}

// The password field wins over the buttons. A page that offers only Cancel or Close returns false,
// so neither gets the focus by itself.
bool SessionStatePage::focusField() {
  if (shownView.stage == kStageNone || shownView.stage == kStagePicture) return false;
  ui::Host* h = FindHost();
  if (!h) return false;
  if (shownView.showPassword) {
    h->SetFocus(password->textBox, ui::FocusByProgram);
    return true;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (goes_on(shownView.actions[i])) {
      h->SetFocus(buttons[i], ui::FocusByProgram);
      return true;
    }
  }
  return false;
}

void SessionStatePage::runAction(uint32_t action) {
  switch (action) {
    case kActionCancel:
      fire_callback(onCancel);
      break;
    case kActionClose:
      fire_callback(onClose);
      break;
    case kActionRefresh:
      fire_callback(onRefresh);
      break;
    case kActionLogonPassword:
      fire_callback(onLogonPassword);
      break;
    case kActionDisconnect:
      fire_callback(onDisconnect);
      break;
    case kActionSignIn:
      // Signing in uses onSubmit with an empty password, even when the field is shown.
      fire_callback(onSubmit, std::wstring());
      break;
    case kActionRetry:
    case kActionReconnect:
    case kActionConnect: {
      // A required but empty password is marked and focused instead of submitted; an optional one
      // goes out as an empty string.
      if (shownView.showPassword && !shownView.passwordOptional && password->textBox->text.empty()) {
        password->textBox->error = true;
        password->textBox->Invalidate();
        if (ui::Host* h = FindHost()) h->SetFocus(password->textBox, ui::FocusByProgram);
        break;
      }
      fire_callback(onSubmit, shownView.showPassword ? password->textBox->text : std::wstring());
      break;
    }
    default:
      break;
  }
}

bool SessionStatePage::OnKeyDown(const ui::KeyEvent& e) {
  if (e.vk != VK_ESCAPE || e.ctrl || e.shift || e.alt) return false;
  if (shownView.stage < kStageConnecting || shownView.stage > kStageClosed) return false;
  // Takes the first Cancel or Close in button order: with Retry and Close, Escape closes. Without
  // either the key is reported as not handled.
  for (uint32_t action : shownView.actions) {
    if (action == kActionCancel || action == kActionClose) {
      runAction(action);
      return true;
    }
  }
  return false;
}

}  // namespace kelvaron
