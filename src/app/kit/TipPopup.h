// A tooltip window of its own, for windows that draw their own tooltips (the
// session window): never activated, never takes the mouse, centred under its
// anchor and kept on the anchor's work area.
//
// UI thread only.
#pragma once

#include <windows.h>
#include <dwrite.h>
#include <wrl/client.h>

#include <string>

#include "ui/widget/Widget.h"
#include "ui/window/Window.h"

namespace kelvaron {

constexpr wchar_t kTipWindowClass[] = L"KelvaronTip";
constexpr float kTipMaxTextWidthDip = 280;
constexpr float kTipMarginDip = 4;  // kept from the work area's sides
// The rounded-corner preference, declared here for older SDK headers.
constexpr DWORD kDwmWindowCornerPreference = 33;
constexpr DWORD kDwmCornerRoundSmall = 3;

class TipPopup : public ui::Window {
 public:
  class Body : public ui::Widget {
   public:
    ~Body() override;
    ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
    void Paint(ui::Painter& painter) override;

    std::wstring text;
    Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
  };

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  ui::Color BackgroundColor() const override;

  // `anchor` in screen pixels; true when the tip is shown.
  bool showAt(HWND ownerWindow, const std::wstring& tipText, const RECT& anchor);

  Body* body = nullptr;
};

}  // namespace kelvaron
