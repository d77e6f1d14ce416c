// Small windows of their own that a window opens next to one of its buttons
// (the session window's control center, security card, quick panel and
// statistics card): made once, shown beside an anchor rectangle inside the
// monitor's work area, hidden on Escape, on losing activation or by request,
// and placed again when their content changes. The content is the subclass's.
//
// UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/window/Window.h"

namespace kelvaron {

constexpr UINT kPopupRecheckMessage = WM_APP + 40;
constexpr float kPopupMinDip = 120;
constexpr float kPopupGapDip = 6;
constexpr float kPopupEdgeDip = 12;  // work-area width kept free beside a panel
constexpr float kPopupInitialHeightDip = 200;

// The work area of the monitor nearest to the rectangle; the primary work
// area when the monitor cannot be read.
RECT popupWorkArea(const RECT& anchor);

class PopupPanel : public ui::Window {
 public:
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  // Hides instead of destroying.
  void OnCloseRequested() override;
  ui::Color BackgroundColor() const override;
  // Before the content is measured, so that it can adapt to the space.
  virtual void prepareLayout(float width, float maxHeight);
  // After each show.
  virtual void onShown();

  // Makes the window (once); whether it exists afterwards.
  bool create(HWND ownerWindow);
  // `anchor` in screen pixels. Nothing without a window.
  void showAt(const RECT& anchor);
  // Sizes and moves the panel for `anchorRect`.
  void place();
  // Hides the panel, handing the activation back to a visible owner first.
  void hideIfOwnerHidden();

  // Set by the subclass before create (the window class name is the base's
  // `className`).
  int32_t mode = 0;  // 0 activating, hidden when deactivated; 1 never activated
  float preferredWidth = 0;
  RECT anchorRect{};
  uint64_t lastHidden = 0;  // GetTickCount64 at the last hide; 0 never
};

}  // namespace kelvaron
