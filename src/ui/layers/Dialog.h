// The in-window dialog: a modal card above a dimmed backdrop with a title, an
// optional message, optional content and one or two buttons. While it is up
// input below it is blocked and the focus is inside it; when it closes the
// focus goes back. The caller learns the outcome through onClose and may veto
// an accept with onOk.
//
// Window thread only. The Host owns the dialog; callers keep the pointer only
// until onClose runs.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/draw/Animation.h"
#include "ui/widget/Overlay.h"

namespace ui {

class Button;

struct DialogOptions {
  std::wstring title;
  std::wstring message;
  std::wstring okText = L"确定";
  std::wstring cancelText = L"取消";
  bool danger = false;
  bool focusCancel = false;
  bool closeOnBackdrop = false;
  std::unique_ptr<Widget> content;
  std::function<bool()> onOk;
  std::function<void(bool accepted)> onClose;
};

constexpr float kDialogMaxWidth = 400;
constexpr float kDialogMinWidth = 160;
constexpr float kDialogMargin = 22;
constexpr int kDialogFadeInMs = 180;
constexpr int kDialogFadeOutMs = 120;

class Dialog : public Overlay {
 public:
  explicit Dialog(DialogOptions dialogOptions);

  // Closes as accepted (after onOk agrees) or cancelled; onClose runs once.
  void Close(bool accepted);

  float Opacity() const override { return fade.Value(); }
  void Place(const Rect& client) override { bounds = client; }
  void Dismiss() override { Close(false); }
  void BeginFadeOut() override;

  void Layout(const LayoutContext& context) override;
  void Paint(Painter& painter) override;
  Point ContentOffset() const override;
  bool WantsMouse() const override { return true; }
  void OnMouseUp(const MouseEvent& e) override;
  bool OnKeyDown(const KeyEvent& e) override;
  bool IsAnimating() const override { return fade.Running(); }

  DialogOptions options;
  Button* okButton = nullptr;
  Button* cancelButton = nullptr;
  Widget* content = nullptr;
  Rect card;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> titleLayout;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> messageLayout;
  float titleHeight = 0;
  float messageHeight = 0;
  Animation fade;
  bool closed = false;

 private:
  float Slide() const;
};

// Depth first, parent before children: the first visible widget whose whole
// chain is enabled and that takes the focus; null when none.
Widget* firstFocusable(Widget* w);

}  // namespace ui
