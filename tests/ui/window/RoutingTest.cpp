// Invalidation, widget lifetime, pointer and keyboard routing on real windows
// with real input.
#include <imm.h>

#include "support/UiWindowTest.h"

namespace {

using kvtest::CallLog;
using kvtest::ProbeWidget;
using kvtest::TestWindow;

// A root with named children whose bounds the test sets; the root keeps them
// (its Layout does nothing).
struct Tree {
  // Stands before the widgets' owners in the tests, since probes still write to it from their
  // destructors.
  CallLog log;
  ProbeWidget* root = nullptr;
  // Borrowed pointers by name. They dangle once the widget is destroyed, and a repeated name
  // replaces the earlier entry.
  std::map<std::string, ProbeWidget*> w;

  // The returned builder keeps a pointer to this Tree, so the Tree must stay in place and outlive
  // the window. root is set before build runs, because build hangs its widgets under it.
  TestWindow::Content Content(std::function<void(Tree&)> build) {
    return [this, build](ui::Host&) {
      auto r = std::make_unique<ProbeWidget>("root", &log);
      root = r.get();
      build(*this);
      return r;
    };
  }
  // Bounds are relative to the parent, not to the window.
  ProbeWidget* Add(ProbeWidget* parent, const std::string& name, ui::Rect bounds) {
    auto p = std::make_unique<ProbeWidget>(name, &log);
    p->bounds = bounds;
    ProbeWidget* raw = parent->Add(std::move(p));
    w[name] = raw;
    return raw;
  }
};

// Turns client DIPs into screen pixels, cutting off fractions, because real mouse input needs
// screen positions.
POINT to_screen(HWND h, float x, float y, float scale) {
  POINT p{static_cast<LONG>(x * scale), static_cast<LONG>(y * scale)};
  ClientToScreen(h, &p);
  return p;
}

TEST(Invalidate, ChildInAClippingParentAtScale15) {
  Tree t;
  TestWindow w(t.Content([](Tree& t) {
    ProbeWidget* parent = t.Add(t.root, "parent", {0, 0, 25, 100});
    parent->clips = true;
    t.Add(parent, "child", {10, 10, 30, 30});
  }));
  ASSERT_TRUE(w.Open());
  RECT r{};
  GetWindowRect(w.hwnd, &r);
  // 144 DPI is 1.5 x 96. Passing the current rectangle as the suggested one leaves the window
  // where it is.
  SendMessageW(w.hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&r));
  ASSERT_FLOAT_EQ(w.host->scale, 1.5f);
  kvtest::pump();
  // Empties the update region, so that whatever is found below comes from the one Invalidate call.
  ValidateRect(w.hwnd, nullptr);
  t.w["child"]->Invalidate();
  RECT u{};
  ASSERT_TRUE(GetUpdateRect(w.hwnd, &u, FALSE));
  // A margin of 5 DIPs around the child gives these numbers: 5 x 1.5 = 7.5 rounds out to 7, and 35
  // x 1.5 = 52.5 to 53. The right edge stops at the parent's 25, margin included: 37.5 rounds out
  // to 38.
  EXPECT_EQ(u.left, 7);
  EXPECT_EQ(u.top, 7);
  EXPECT_EQ(u.right, 38);
  EXPECT_EQ(u.bottom, 53);
  ValidateRect(w.hwnd, nullptr);
  t.w["parent"]->visible = false;  // hidden ancestor: nothing
  t.w["child"]->Invalidate();
  EXPECT_FALSE(GetUpdateRect(w.hwnd, &u, FALSE));
  const ui::Rect v = t.w["child"]->VisibleRect();
  EXPECT_TRUE(v.left == 0 && v.top == 0 && v.right == 0 && v.bottom == 0);
  t.w["parent"]->visible = true;
  // Wholly outside the clipping parent: a rectangle that rounds to nothing.
  t.w["child"]->bounds = {40, 10, 60, 30};
  ValidateRect(w.hwnd, nullptr);
  // The rectangle is in the child's own coordinates, so it covers x 40..60 of a parent that ends
  // at 25.
  t.w["child"]->InvalidateRect({0, 0, 20, 20});
  EXPECT_FALSE(GetUpdateRect(w.hwnd, &u, FALSE));
}

TEST(Lifetime, ClosingTheWindowFromAPressFreesTheHostAfterTheDispatch) {
  Tree t;
  // The handler needs the window, but it is written inside the window's own constructor call. The
  // pointer is filled in afterwards, before any click can use it.
  TestWindow* self = nullptr;
  TestWindow w(t.Content([&](Tree& t) {
                 ProbeWidget* b = t.Add(t.root, "button", {100, 100, 300, 200});
                 b->wantsMouse = true;
                 // The timer is scheduled by the press itself: scheduled before
                 // the click, it could fire first on a loaded machine.
                 b->onMouseDown = [&, b](const ui::MouseEvent&) {
                   // Still pending when the window goes, so it must never reach the destroyed
                   // button.
                   b->ScheduleTimer(30);
                   // DestroyWindow returns only after the window has handled its destruction, so
                   // OnDestroyed is logged before handler-end.
                   DestroyWindow(self->hwnd);
                   t.log.Add("handler-end");
                 };
               }),
               &t.log);
  self = &w;
  ASSERT_TRUE(w.Open());
  // Kept because the window object clears its own handle on destruction.
  const HWND hwnd = w.hwnd;
  t.root->StartAnimation();
  const POINT p = to_screen(hwnd, 150, 150, w.scale);
  kvtest::click(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return t.log.Has("root:~"); })) << t.log.Text();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(w.hwnd, nullptr);
  EXPECT_FALSE(w.host);
  EXPECT_LT(t.log.IndexOf("window:OnDestroyed"), t.log.IndexOf("handler-end"));
  // The button has to survive until its own handler returns; freeing the host inside DestroyWindow
  // would pull the running handler's captures away.
  EXPECT_LT(t.log.IndexOf("handler-end"), t.log.IndexOf("button:~"));
  EXPECT_EQ(t.log.Count("root:~"), 1u);
  EXPECT_NE(GetCapture(), hwnd);
  const size_t destroyed_at = t.log.lines.size();
  // Ten times the timer's 30 ms, enough for a surviving timer to show itself.
  kvtest::pump_for(300);
  for (size_t i = destroyed_at; i < t.log.lines.size(); ++i) EXPECT_NE(t.log.lines[i], "button:OnTimer");
}

TEST(Pointer, DragOutKeepsThePressAndReleasesOutside) {
  Tree t;
  TestWindow w(t.Content([](Tree& t) { t.Add(t.root, "button", {20, 20, 120, 60})->wantsMouse = true; }));
  ASSERT_TRUE(w.Open());
  ProbeWidget* b = t.w["button"];
  const POINT in = to_screen(w.hwnd, 70, 40, w.scale);
  const POINT out = to_screen(w.hwnd, 300, 300, w.scale);
  kvtest::mouse_to(in.x, in.y);
  // The hover shows that the move has arrived, so the press that follows goes to the button.
  ASSERT_TRUE(kvtest::pump_until([&] { return b->hovered; }));
  kvtest::mouse_button(0, true);
  ASSERT_TRUE(kvtest::pump_until([&] { return b->pressed; }));
  EXPECT_EQ(w.host->capture, b);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(out.x) + L" " + std::to_wstring(out.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return !b->hovered; }));
  // Leaving ends the hover but not the press: the captured button keeps getting the pointer, and
  // no other widget becomes hovered.
  EXPECT_TRUE(b->pressed);
  EXPECT_EQ(w.host->hover, nullptr);
  kvtest::mouse_to(out.x, out.y);
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return t.log.Has("button:OnMouseUp"); }));
  EXPECT_FALSE(b->pressed);
  // Positions are relative to the button even outside it: x 300 in the window is 280 for a button
  // that starts at 20 and is 100 wide.
  EXPECT_GT(b->lastMouse.x, b->Width());
  EXPECT_EQ(w.host->capture, nullptr);
  EXPECT_NE(GetCapture(), w.hwnd);
}

TEST(Pointer, EdgesMiddleClickAndWheel) {
  Tree t;
  TestWindow w(t.Content([](Tree& t) {
    ProbeWidget* b = t.Add(t.root, "button", {20, 20, 120, 60});
    b->wantsMouse = true;
    ProbeWidget* off = t.Add(t.root, "disabled", {200, 20, 300, 60});
    off->wantsMouse = true;
    off->enabled = false;
    // Handles the wheel without wanting the mouse, unlike the button.
    t.Add(t.root, "scroller", {20, 100, 300, 300})->handlesWheel = true;
    t.Add(t.w["scroller"], "inside", {10, 10, 50, 50});
  }));
  ASSERT_TRUE(w.Open());
  ui::Host& h = *w.host;
  // Bounds include the left and top edge and exclude the right and bottom, so neighbours that
  // share an edge never both hit.
  EXPECT_EQ(h.HitTest({20, 20}), t.w["button"]);   // left and top edges hit
  EXPECT_EQ(h.HitTest({120, 40}), t.root);         // the right edge misses
  EXPECT_EQ(h.HitTest({119.9f, 59.9f}), t.w["button"]);
  EXPECT_EQ(h.HitTest({70, 60}), t.root);          // so does the bottom one
  const POINT mid = to_screen(w.hwnd, 70, 40, w.scale);
  // Button 2 is the middle one. It is reported on release, and the ordinary OnMouseDown stays out
  // of it.
  kvtest::click(mid.x, mid.y, 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return t.log.Has("button:OnMouseUp(middle)"); }));
  EXPECT_FALSE(t.log.Has("button:OnMouseDown"));
  const POINT gray = to_screen(w.hwnd, 250, 40, w.scale);
  kvtest::click(gray.x, gray.y, 2);
  kvtest::click(gray.x, gray.y, 0);
  EXPECT_FALSE(t.log.Has("disabled:OnMouseUp(middle)"));
  EXPECT_FALSE(t.log.Has("disabled:OnMouseDown"));
  // The wheel walks up from the widget under the point, whatever wants the mouse.
  EXPECT_TRUE(h.OnWheel({40, 120}, -1));
  // The point is inside both widgets. The inner one is offered the notch first and declines, then
  // its parent takes it.
  EXPECT_EQ(t.log.IndexOf("inside:OnWheel(-1)") + 1, t.log.IndexOf("scroller:OnWheel(-1)"));
  EXPECT_FALSE(h.OnWheel({500, 500}, 1));
}

// Opens one window with focusable widgets in every situation the tests need: plain, under a hidden
// parent, under a disabled parent, passing keys on, and accepting IME input. The window is brought
// to the foreground because the key taps are real input and go to whichever window has the
// keyboard.
class FocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = std::make_unique<TestWindow>(t.Content([](Tree& t) {
      t.Add(t.root, "a", {10, 10, 100, 40})->focusable = true;
      ProbeWidget* hidden = t.Add(t.root, "hiddenPanel", {10, 50, 100, 90});
      hidden->visible = false;
      t.Add(hidden, "b", {0, 0, 50, 20})->focusable = true;
      ProbeWidget* off = t.Add(t.root, "offPanel", {10, 100, 100, 140});
      off->enabled = false;
      t.Add(off, "c", {0, 0, 50, 20})->focusable = true;
      ProbeWidget* d = t.Add(t.root, "d", {10, 150, 100, 190});
      d->focusable = true;
      // Leaves keys unhandled, so they travel on to the root.
      d->handlesKeys = false;
      t.Add(t.root, "label", {200, 10, 300, 40});
      ProbeWidget* ime = t.Add(t.root, "ime", {200, 100, 300, 140});
      ime->focusable = true;
      ime->wantsIme = true;
      ime->wantsMouse = true;
    }));
    ASSERT_TRUE(w->Open());
    SetForegroundWindow(w->hwnd);
    ::SetFocus(w->hwnd);
    kvtest::pump();
  }
  // Declared before the window and so destroyed after it, as the widgets log into it to the end.
  Tree t;
  std::unique_ptr<TestWindow> w;
};

TEST_F(FocusTest, TabSkipsHiddenAndDisabledSubtrees) {
  ui::Host& h = *w->host;
  std::vector<ui::Widget*> stops;
  h.CollectFocusStops(h.root.get(), stops);
  // The stops come in tree order. b and c are focusable themselves but drop out because of their
  // parents.
  ASSERT_EQ(stops, (std::vector<ui::Widget*>{t.w["a"], t.w["d"], t.w["ime"]}));
  kvtest::tap(VK_TAB);
  EXPECT_EQ(h.focus, t.w["a"]);
  EXPECT_TRUE(h.focusVisible);
  kvtest::tap(VK_TAB);
  EXPECT_EQ(h.focus, t.w["d"]);
  // The first of these goes from d to ime, the second past the end.
  kvtest::tap(VK_TAB);
  kvtest::tap(VK_TAB);
  EXPECT_EQ(h.focus, t.w["a"]);  // wrapped
  kvtest::key_down(VK_SHIFT);
  kvtest::tap(VK_TAB);
  kvtest::key_up(VK_SHIFT);
  EXPECT_EQ(h.focus, t.w["ime"]);
  // From nothing, Shift+Tab lands on the last stop.
  h.SetFocus(nullptr, ui::FocusByProgram);
  kvtest::key_down(VK_SHIFT);
  kvtest::tap(VK_TAB);
  kvtest::key_up(VK_SHIFT);
  EXPECT_EQ(h.focus, t.w["ime"]);
  // Ctrl+Tab is an ordinary key for the focused widget and its ancestors.
  h.SetFocus(t.w["d"], ui::FocusByKeyboard);
  t.log.Clear();
  kvtest::key_down(VK_CONTROL);
  kvtest::tap(VK_TAB);
  kvtest::key_up(VK_CONTROL);
  // 9 is the key code of Tab. d passes it on, the root sees it too, and the focus stays where it
  // was.
  EXPECT_TRUE(t.log.Has("d:OnKeyDown(ctrl+9)")) << t.log.Text();
  EXPECT_TRUE(t.log.Has("root:OnKeyDown(ctrl+9)"));
  EXPECT_EQ(h.focus, t.w["d"]);
}

TEST_F(FocusTest, KeysSkipADisabledPanelButReachItsAncestors) {
  ui::Host& h = *w->host;
  // Written straight into the field to produce that state without going through SetFocus.
  h.focus = t.w["c"];  // a focus left inside a panel that was disabled later
  t.log.Clear();
  EXPECT_FALSE(h.OnKeyDown('K'));
  EXPECT_FALSE(t.log.Has("c:OnKeyDown(75)"));
  EXPECT_FALSE(t.log.Has("offPanel:OnKeyDown(75)"));
  // Only the disabled part of the chain is skipped; the root is still asked, though it does not
  // handle the key either.
  EXPECT_TRUE(t.log.Has("root:OnKeyDown(75)"));
  EXPECT_FALSE(h.OnChar(L'k'));
  EXPECT_FALSE(t.log.Has("c:OnChar(107)"));
  h.focus = nullptr;
}

TEST_F(FocusTest, ClickOnANonFocusableWidgetClearsTheFocus) {
  ui::Host& h = *w->host;
  h.SetFocus(t.w["a"], ui::FocusByKeyboard);
  t.log.Clear();
  // (250, 25) lies on the label, which cannot take the focus.
  const POINT p = to_screen(w->hwnd, 250, 25, w->scale);
  kvtest::click(p.x, p.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return h.focus == nullptr; }));
  // The loss of focus is reported before the state change that follows from it, with nothing in
  // between.
  EXPECT_EQ(t.log.IndexOf("a:OnFocusChanged(false)") + 1, t.log.IndexOf("a:OnStateChanged"));
  EXPECT_FALSE(h.focusVisible);
  // A click on a focusable widget focuses it, by mouse.
  const POINT q = to_screen(w->hwnd, 250, 120, w->scale);
  kvtest::click(q.x, q.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return h.focus == t.w["ime"]; }));
  // Focus gained by mouse is not marked as visible, unlike focus gained with Tab.
  EXPECT_FALSE(h.focusVisible);
}

TEST_F(FocusTest, CompositionsReachTheImeWidgetOnly) {
  ui::Host& h = *w->host;
  h.SetFocus(t.w["a"], ui::FocusByKeyboard);
  // While the focused widget wants no IME input the window has no input context at all, so no
  // composition can start.
  EXPECT_EQ(ImmGetContext(w->hwnd), nullptr);
  h.SetFocus(t.w["ime"], ui::FocusByKeyboard);
  HIMC context = ImmGetContext(w->hwnd);
  ASSERT_TRUE(context);
  // The length is in bytes: two UTF-16 characters make 4.
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"ni"), 4, nullptr, 0));
  // Completing the composition makes the IME send the end message that the wait below looks for.
  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
  ImmReleaseContext(w->hwnd, context);
  ASSERT_TRUE(kvtest::pump_until([&] {
    return t.log.Has("ime:OnImeMessage(" + std::to_string(WM_IME_COMPOSITION) + ")") &&
           t.log.Has("ime:OnImeMessage(" + std::to_string(WM_IME_ENDCOMPOSITION) + ")");
  })) << t.log.Text();
  EXPECT_TRUE(t.log.Has("ime:OnImeMessage(" + std::to_string(WM_IME_STARTCOMPOSITION) + ")"));
  // The focused widget destroyed: no input context any more.
  t.root->ClearChildren();
  EXPECT_EQ(h.focus, nullptr);
  EXPECT_EQ(ImmGetContext(w->hwnd), nullptr);
}

TEST_F(FocusTest, HidingTheFocusedSubtreeReleasesTheFocus) {
  ui::Host& h = *w->host;
  h.SetFocus(t.w["d"], ui::FocusByKeyboard);
  t.log.Clear();
  t.w["d"]->SetVisible(false);
  EXPECT_EQ(h.focus, nullptr);
  EXPECT_EQ(t.log.lines, (std::vector<std::string>{"d:OnFocusChanged(false)", "d:OnStateChanged"}));
  t.log.Clear();
  t.w["d"]->SetVisible(false);
  // Hiding a widget that is already hidden changes nothing, so nothing is reported a second time.
  EXPECT_TRUE(t.log.lines.empty());
}

// The device a window draws with is let go while the window still exists,
// not later with the object: released after the window, it would be asked to
// draw into a window the system has taken down.
TEST(Lifetime, TheRenderTargetGoesWithTheWindowNotWithTheObject) {
  CallLog log;
  TestWindow w(nullptr, &log);
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.surface.windowTarget) << "a painted window holds its target";
  DestroyWindow(w.hwnd);
  // Destruction is handled inside DestroyWindow, so the log can be checked without pumping.
  EXPECT_EQ(log.lines, std::vector<std::string>{"window:OnDestroyed"});
  EXPECT_FALSE(w.surface.windowTarget);
}

TEST(Lifetime, DestroyingHoverCaptureAndFocusLeavesNone) {
  Tree t;
  TestWindow w(t.Content([](Tree& t) {
    ProbeWidget* b = t.Add(t.root, "b", {10, 10, 100, 50});
    b->wantsMouse = true;
    b->focusable = true;
  }));
  ASSERT_TRUE(w.Open());
  ui::Host& h = *w.host;
  // These calls go straight to the host and take effect at once; no real pointer is involved and
  // nothing has to be pumped.
  h.OnMouseMove({20, 20});
  h.OnMouseDown({20, 20}, 0, 1);
  ASSERT_EQ(h.capture, t.w["b"]);
  ASSERT_EQ(h.focus, t.w["b"]);
  ASSERT_EQ(h.hover, t.w["b"]);
  ASSERT_EQ(GetCapture(), w.hwnd);
  t.root->ClearChildren();
  EXPECT_EQ(h.capture, nullptr);
  EXPECT_EQ(h.focus, nullptr);
  EXPECT_EQ(h.hover, nullptr);
  // The system's mouse capture must go along with the host's, or the window would keep receiving
  // all mouse input for a widget that is gone.
  EXPECT_NE(GetCapture(), w.hwnd);
  h.OnMouseUp({20, 20});  // nothing captured: nothing happens
}

}  // namespace
