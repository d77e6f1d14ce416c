// Activation drawing, popups on deactivation and the context-menu key.
#include "support/UiWindowTest.h"
#include "ui/widget/Overlay.h"

namespace {

using kvtest::CallLog;
using kvtest::ProbeWidget;
using kvtest::TestWindow;

// The least light-dismiss layer: closes when dismissed, no fade.
class PlainPopup : public ui::Overlay {
 public:
  // The log is borrowed and must outlive the popup, which the host owns once it is pushed.
  explicit PlainPopup(CallLog* log) : Overlay(ui::OverlayMode::Popup), log_(log) {}
  void Place(const ui::Rect&) override { bounds = {10, 10, 110, 60}; }
  // Only records the call and starts no animation, so nothing delays the host in removing the
  // closed layer.
  void BeginFadeOut() override { log_->Add("popup:BeginFadeOut"); }
  bool WantsMouse() const override { return true; }

 private:
  CallLog* log_;
};

TEST(Activation, NoActivateWindowStaysInactiveAndDrawnActive) {
  // Declared before the windows so that it is destroyed after them: the probe widgets write to it.
  CallLog log;
  TestWindow main;
  ASSERT_TRUE(main.Open());
  TestWindow floating([&](ui::Host&) {
    auto root = std::make_unique<ProbeWidget>("root", &log);
    root->wantsMouse = true;
    return root;
  });
  ui::WindowOptions o;
  o.noActivate = true;
  o.toolWindow = true;
  o.topmost = true;
  o.width = 200;
  o.height = 100;
  ASSERT_TRUE(floating.Open(o));
  // SWP_NOSIZE makes the zero size ignored, and SWP_NOACTIVATE keeps the move itself from
  // activating the window. From (50, 50) it covers the screen point (100, 100) clicked below.
  SetWindowPos(floating.hwnd, HWND_TOPMOST, 50, 50, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  SetForegroundWindow(main.hwnd);
  kvtest::pump();
  // MA_NOACTIVATE refuses the activation but still lets the mouse message through, which is why
  // the click below reaches the root widget.
  EXPECT_EQ(SendMessageW(floating.hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(floating.hwnd),
                         MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
            MA_NOACTIVATE);
  // A click activates (if at all) before the press reaches the window.
  kvtest::click(100, 100);
  ASSERT_TRUE(kvtest::pump_until([&] { return log.Has("root:OnMouseUp"); })) << log.Text();
  EXPECT_EQ(GetForegroundWindow(), main.hwnd);
  // The host counts as active although another window is in the foreground, so the window is not
  // drawn as inactive.
  EXPECT_TRUE(floating.host->active);
}

TEST(Activation, OwnedToolWindowKeepsTheOwnerActiveAnUnrelatedOneDoesNot) {
  CallLog log;
  TestWindow owner;
  ASSERT_TRUE(owner.Open());
  owner.host->PushLayer(std::make_unique<PlainPopup>(&log));
  TestWindow tool;
  ui::WindowOptions o;
  o.owner = owner.hwnd;
  o.toolWindow = true;
  o.width = 200;
  o.height = 100;
  ASSERT_TRUE(tool.Open(o));
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == tool.hwnd; }));
  // An owned tool window in the foreground leaves the owner's active state alone, yet the owner's
  // popups are dismissed all the same. The two are separate outcomes of one deactivation.
  EXPECT_TRUE(owner.host->active);
  EXPECT_TRUE(log.Has("popup:BeginFadeOut")) << "the owner lost activation: its popups close";
  log.Clear();
  // A second popup and an emptied log make sure that the next BeginFadeOut entry comes from the
  // unrelated window taking over.
  owner.host->PushLayer(std::make_unique<PlainPopup>(&log));
  SetForegroundWindow(owner.hwnd);
  kvtest::pump();
  TestWindow other;
  ASSERT_TRUE(other.Open());
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == other.hwnd; }));
  EXPECT_FALSE(owner.host->active);
  EXPECT_TRUE(log.Has("popup:BeginFadeOut"));
  // Closed and not animating: reaped after the deactivation.
  EXPECT_TRUE(kvtest::pump_until([&] { return owner.host->layers.empty(); }));
}

TEST(Activation, ContextMenuKeyGoesToTheFocusedWidgetsAnchor) {
  CallLog log;
  ProbeWidget* field = nullptr;
  TestWindow w([&](ui::Host&) {
    auto root = std::make_unique<ProbeWidget>("root", &log);
    auto f = std::make_unique<ProbeWidget>("field", &log);
    f->bounds = {40, 50, 240, 80};
    f->focusable = true;
    field = root->Add(std::move(f));
    return root;
  });
  ASSERT_TRUE(w.Open());
  // The anchor is the field's bottom left corner, (40, 80).
  EXPECT_EQ(field->ContextMenuAnchor().x, 40.0f);
  EXPECT_EQ(field->ContextMenuAnchor().y, 80.0f);
  // Both 16-bit halves of the last argument are 0xFFFF, the position (-1, -1) with which Windows
  // marks a context menu asked for by keyboard.
  SendMessageW(w.hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(w.hwnd), static_cast<LPARAM>(0xFFFFFFFF));
  EXPECT_FALSE(log.Has("field:OnContextMenu(keyboard)"));  // nobody focused: default processing
  w.host->SetFocus(field, ui::FocusByKeyboard);
  SendMessageW(w.hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(w.hwnd), static_cast<LPARAM>(0xFFFFFFFF));
  // The focused widget is asked first and its parent directly after it, with no other entry in
  // between.
  EXPECT_EQ(log.IndexOf("field:OnContextMenu(keyboard)") + 1, log.IndexOf("root:OnContextMenu(keyboard)"));
}

}  // namespace
