// kelvaron::Banner, the strip across a session window that shows the active
// session's current notice: an icon, the wrapping text and, when the notice
// names a file or folder, the "打开文件夹" button. Hidden while it has no
// text. Sizes in DIPs.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>

#include "ui/widget/Widget.h"

namespace kelvaron {

class ActionButton;

enum BannerKind : int { kBannerInfo = 0, kBannerWarning = 1 };

constexpr float kBannerTextLeftDip = 40;
constexpr float kBannerEdgeDip = 16;
constexpr float kBannerActionGapDip = 12;
constexpr float kBannerMinTextDip = 40;
constexpr float kBannerPaddingDip = 20;  // 10 above and below the text
constexpr float kBannerActionHeightDip = 24;

class Banner : public ui::Widget {
 public:
  Banner();
  ~Banner() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;

  // Shows the text in the kind's look (kBannerWarning, else information),
  // with the action button when the label is not empty; an empty text hides
  // the banner.
  void set(int bannerKind, const std::wstring& bannerText, const std::wstring& actionLabel);
  // The width the text may take in a banner of this width.
  float textWidthFor(const ui::LayoutContext& context, float width);

  std::function<void()> onAction;
  int kind = kBannerInfo;
  std::wstring text;
  ActionButton* action = nullptr;
  float textWidth = 0;
};

// The folder a notice's path asks to open: the path itself when it is a
// folder, the containing folder of a file; empty (logged) for an empty,
// relative or missing path.
std::wstring notice_folder(const std::wstring& path);

}  // namespace kelvaron
