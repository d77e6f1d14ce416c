/*
 * Draws a notice strip with an optional action button, and finds the folder to open for a notice's
 * path. Setting the content marks the layout dirty; measuring then derives the strip's height from
 * the wrapped text, layout places the button and stores the text width, and painting wraps at that
 * stored width. Measuring and layout share one width calculation, so the text drawn fits the
 * height that was reserved. The folder lookup uses no banner state and returns an empty string
 * when there is nothing to open.
 */
#include "app/session/NoticeBanner.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "core/base/LocalFs.h"
#include "core/base/Log.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr size_t kLoggedPathUnits = 260;

ui::Color kind_color(int kind) { return kind == kBannerWarning ? theme::palette.warning : theme::palette.info; }

// Accepts a drive letter with colon and backslash, or a leading double backslash. "C:a.txt" and
// "\a.txt" fail, as they depend on the current directory or drive.
bool is_absolute(const std::wstring& p) {
  return (p.size() >= 3 && iswalpha(p[0]) && p[1] == L':' && p[2] == L'\\') || p.rfind(L"\\\\", 0) == 0;
}

std::wstring logged(const std::wstring& path) {
  return path.size() > kLoggedPathUnits ? path.substr(0, kLoggedPathUnits) + L"…" : path;
}

}  // namespace

Banner::Banner() {
  visible = false;
  action = makeActionButton(this, L"", ActionButton::Ghost);
  action->height = kBannerActionHeightDip;
  action->focusable = false;
  action->visible = false;
  action->onClick = [this] {
    // A copy, so the handler may replace onAction while it runs.
    auto callback = onAction;
    if (callback) callback();
  };
}

Banner::~Banner() = default;

// Empty text hides the whole banner, an empty label only the button.
void Banner::set(int bannerKind, const std::wstring& bannerText, const std::wstring& actionLabel) {
  kind = bannerKind;
  text = bannerText;
  action->text = actionLabel;
  action->SetVisible(!actionLabel.empty());
  SetVisible(!text.empty());
  MarkLayoutDirty();
  if (ui::Host* h = FindHost()) h->Repaint();
}

// The button takes room only while visible, so its label and visibility must be set before
// measuring. The minimum keeps the wrap width usable in a very narrow window.
float Banner::textWidthFor(const ui::LayoutContext& context, float width) {
  float right = kBannerEdgeDip;
  if (action->visible) right += action->Measure(context, width).width + kBannerActionGapDip;
  return std::max(kBannerMinTextDip, width - kBannerTextLeftDip - right);
}

ui::Size Banner::Measure(const ui::LayoutContext& context, float availableWidth) {
  if (!context.styles) return {availableWidth, 0};
  const float wrapAt = textWidthFor(context, availableWidth);
  const ui::Size m = context.styles->Measure(text, ui::TextStyle::Body, wrapAt, true);
  return {availableWidth, std::ceil(m.height) + kBannerPaddingDip};
}

void Banner::Layout(const ui::LayoutContext& context) {
  textWidth = textWidthFor(context, Width());
  if (!action->visible) {
    action->bounds = {};
    return;
  }
  const ui::Size s = action->Measure(context, Width());
  const float right = Width() - kBannerEdgeDip;
  const float top = std::floor((Height() - s.height) / 2);
  action->bounds = {right - s.width, top, right, top + s.height};
  action->Layout(context);
}

void Banner::Paint(ui::Painter& p) {
  theme::current();
  const ui::Color tint = kind_color(kind);
  p.FillRect({0, 0, Width(), Height()}, theme::mixOpaque(theme::palette.windowBackground, tint, 0.86f));
  const float line = p.PixelWidth(1);
  p.FillRect({0, Height() - line, Width(), Height()},
             theme::toneBorder(kind == kBannerWarning ? theme::Warning : theme::Info));
  drawIcon(p, kind == kBannerWarning ? Icon::AlertTriangle : Icon::Info, {24, 18}, 16, tint);
  if (text.empty() || !p.styles()) return;
  ui::ComPtr<IDWriteTextLayout> layout =
      p.styles()->CreateLayout(text, ui::TextStyle::Body, std::max(textWidth, kBannerMinTextDip), Height(), true);
  if (layout) p.DrawTextLayout(layout.Get(), {kBannerTextLeftDip, 10}, theme::palette.text);
}

std::wstring notice_folder(const std::wstring& path) {
  const std::wstring p = normalize_path(path);
  if (p.empty() || !is_absolute(p)) {
    LOG_WARN("session window: notice path \"%ls\" is not absolute, nothing opened", logged(p).c_str());
    return L"";
  }
  const DWORD attributes = GetFileAttributesW(long_path(p).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    LOG_WARN("session window: notice path %ls not found (error %lu), nothing opened", logged(p).c_str(),
             GetLastError());
    return L"";
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return p;
  const size_t cut = p.find_last_of(L'\\');
  if (cut == std::wstring::npos) return L"";
  // "C:\a.txt" lives in "C:\", a drive's root keeps its backslash.
  return p.substr(0, cut == 2 && p[1] == L':' ? 3 : cut);
}

}  // namespace kelvaron
