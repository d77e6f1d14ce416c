/*
 * Shows a folder path as clickable crumbs and swaps them for a text box while a path is being
 * typed. A crumb click and a submitted text both leave through onNavigate; they differ in the
 * second argument, which is true for typed text. The editing flag decides which of the two faces
 * is visible and laid out, and only startEditing and stopEditing flip it. Escape, a lasting loss
 * of focus, becoming disabled and an accepted path lead to stopEditing.
 */
#include "app/transfer/PathBar.h"

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Ink.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/TransferNames.h"
#include "ui/controls/Breadcrumb.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kEditToolSide = 28;
constexpr int kHoverMs = 120;

}  // namespace

PathBar::PathBar() {
  edit = Add(std::make_unique<ui::TextBox>(L"输入路径后回车跳转", L""));
  edit->height = kPathBarHeight;
  edit->visible = false;
  edit->onSubmit = [this](const std::wstring& text) { submit(text); };
  edit->onBlur = [this] {
    // The focus may come straight back (a click inside the box): decide on
    // the next turn.
    if (editing) ScheduleTimer(0);
  };
  crumbs = Add(std::make_unique<ui::Breadcrumb>());
  crumbs->onNavigate = [this](int index) {
    if (index < 0 || static_cast<size_t>(index) >= targets.size() || !onNavigate) return;
    // The call runs on a copy, so the callable stays alive even if the owner replaces onNavigate
    // while it is running.
    auto navigate = onNavigate;
    navigate(targets[static_cast<size_t>(index)], false);
  };
  editTool = Add(std::make_unique<IconTool>(static_cast<Icon>(51), IconTool::Toolbar, kEditToolSide));
  editTool->iconSize = 15;
  editTool->tooltip = L"输入路径";
  editTool->focusable = true;  // Escape in the text box hands it the focus
  editTool->onClick = [this] { startEditing(); };
  rebuildCrumbs();
}

PathBar::~PathBar() = default;

bool PathBar::usable() const { return !isDisabled(*this); }

// Builds labels and targets in step, so that a crumb's index is also the index of its folder. For
// "C:\Users\Ann" the targets become "", "C:\", "C:\Users" and "C:\Users\Ann". Empty pieces from
// doubled or trailing separators add no crumb, and an empty path leaves the root alone.
void PathBar::rebuildCrumbs() {
  std::vector<std::wstring> labels{kRootCrumb};
  targets.assign(1, std::wstring());
  std::wstring running;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!running.empty() && running.back() != L'\\') running += L'\\';
    running += piece;
    // The first piece keeps a trailing separator because "C:" alone means the current directory of
    // that drive, not its root.
    if (targets.size() == 1) running += L'\\';
    // Only the label is masked; the target keeps the real characters, since it is what gets
    // navigated to.
    labels.push_back(mask_control_chars(piece));
    targets.push_back(running);
  }
  crumbs->SetSegments(std::move(labels));
  crumbs->MarkLayoutDirty();
  if (!editing) tooltip = tooltipText();
}

std::wstring PathBar::tooltipText() const {
  if (path.empty()) return L"点击空白处输入路径";
  return mask_control_chars(path) + L"\n点击空白处输入路径";
}

void PathBar::startEditing() {
  if (editing || !usable()) return;
  editing = true;
  edit->SetText(path.empty() ? std::wstring(kRootCrumb) : path);
  edit->SetVisible(true);
  crumbs->SetVisible(false);
  editTool->SetVisible(false);
  tooltip = edit->text;
  if (ui::Host* h = FindHost()) {
    h->SetFocus(edit, ui::FocusByKeyboard);
    edit->SelectAll();
  }
  MarkLayoutDirty();
}

void PathBar::stopEditing() {
  if (!editing) return;
  // The flag is cleared before the focus is released, so an onBlur raised by that release finds
  // editing false and schedules no timer.
  editing = false;
  edit->SetVisible(false);
  edit->ReleaseFocusWithin();
  crumbs->SetVisible(true);
  editTool->SetVisible(true);
  tooltip = tooltipText();
  MarkLayoutDirty();
}

// Accepts a path pasted with quotes around it. The size check matters for a lone quote character,
// which is both front and back. The root label is turned back into the empty path, the reverse of
// what startEditing puts in the box. If the owner refuses the folder, the box stays open with the
// text.
void PathBar::submit(const std::wstring& raw) {
  std::wstring text = trim_blanks(raw);
  if (text.size() > 1 && text.front() == L'"' && text.back() == L'"') text = trim_blanks(text.substr(1, text.size() - 2));
  if (text == kRootCrumb) text.clear();
  if (!onNavigate) return;
  auto navigate = onNavigate;
  if (navigate(text, true)) stopEditing();
}

ui::Size PathBar::Measure(const ui::LayoutContext&, float availableWidth) {
  float w = availableWidth;
  if (maxWidth > 0) w = std::min(w, maxWidth);
  return {w, kPathBarHeight};
}

void PathBar::Layout(const ui::LayoutContext& c) {
  const float s = c.scale > 0 ? c.scale : 1.0f;
  // Rounds to whole device pixels: at scale 1.5, 10.3 becomes 15.45, then 15, and comes back as
  // 10.
  auto snap = [s](float v) { return std::round(v * s) / s; };
  const float W = Width();
  const float H = Height();
  edit->bounds = {0, 0, snap(W), snap(H)};
  edit->Layout(c);
  if (editing) return;
  const float toolLeft = W - 2 - kEditToolSide;
  const float toolTop = (H - kEditToolSide) / 2;
  editTool->bounds = {snap(toolLeft), snap(toolTop), snap(toolLeft + kEditToolSide), snap(toolTop + kEditToolSide)};
  editTool->Layout(c);
  // The crumbs get what is left of the tool after a margin of 6 and a gap of 10: for a width of
  // 300 the tool starts at 270 and the room is 254. The lower bound of 0 covers a very narrow bar.
  const float room = std::max(0.0f, toolLeft - 6 - 10);
  const ui::Size m = crumbs->Measure(c, room);
  const float w = std::min(m.width, room);
  const float top = (H - m.height) / 2;
  crumbs->bounds = {snap(6), snap(top), snap(6 + w), snap(top + m.height)};
  crumbs->Layout(c);
}

void PathBar::Paint(ui::Painter& p) {
  if (editing) return;
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0.5f, 0.5f, Width() - 0.5f, Height() - 0.5f};
  ui::Color fill = pal.raisedSurface;
  ui::Color border = pal.border;
  if (usable()) {
    const float t = hover.Value();
    fill = theme::mix(theme::tones.controlFill, theme::tones.controlFillHover, t);
    border = theme::mix(theme::tones.controlBorder, theme::tones.controlBorderHover, t);
  }
  p.FillRoundRect(r, 8, fill);
  p.StrokeRoundRect(r, 8, border, 1);
}

void PathBar::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button != 0 || e.x < 0 || e.y < 0 || e.x > Width() || e.y > Height()) return;
  startEditing();
}

bool PathBar::OnKeyDown(const ui::KeyEvent& e) {
  if (!editing || e.vk != VK_ESCAPE) return false;
  // Editing has to end first, because the tool is hidden until stopEditing shows it again and
  // could not sensibly take the focus before.
  stopEditing();
  if (ui::Host* h = FindHost()) h->SetFocus(editTool, ui::FocusByKeyboard);
  return true;
}

void PathBar::OnStateChanged() {
  if (editing && !usable()) stopEditing();
  const float target = hovered && usable() ? 1.0f : 0.0f;
  if (hover.Retarget(target, ui::motionMs(kHoverMs), ui::EaseOut)) StartAnimation();
  Invalidate();
}

void PathBar::OnTimer() {
  if (editing && !(edit->FindHost() && edit->FindHost()->focus == edit)) stopEditing();
}

}  // namespace kelvaron
