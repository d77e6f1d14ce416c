// Real toolkit windows under the run's Xvfb for the toolkit tests: a window
// whose content a test supplies, instrumented widgets that log their virtual
// calls in order, message pumping, real input (SendInput for keys and clicks,
// xdotool for pointer moves) and snapshots read back as pixels.
//
// Everything runs on the test's thread, which owns the windows.
#pragma once

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/UiCanvas.h"
#include "ui/widget/Host.h"
#include "ui/widget/Widget.h"
#include "ui/window/Window.h"

namespace kvtest {

// Calls in the order they happened, as "<widget>:<call>".
class CallLog {
 public:
  void Add(const std::string& line) { lines.push_back(line); }
  size_t Count(const std::string& line) const;
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // Position of the first occurrence, or -1.
  int IndexOf(const std::string& line) const;
  void Clear() { lines.clear(); }
  std::string Text() const;
  std::vector<std::string> lines;
};

// A widget that logs every virtual call the Host makes and does what its
// flags and hooks say.
class ProbeWidget : public ui::Widget {
 public:
  ProbeWidget(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}
  ~ProbeWidget() override;

  ui::Size Measure(const ui::LayoutContext& c, float w) override;
  void Paint(ui::Painter& p) override;
  bool ClipsChildren() const override { return clips; }
  ui::Point ContentOffset() const override { return offset; }
  bool WantsMouse() const override { return wantsMouse; }
  bool IsFocusable() const override { return focusable; }
  int Cursor() const override { return cursor; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnCaptureLost() override;
  bool OnWheel(float notches, ui::Point p) override;
  bool OnKeyDown(const ui::KeyEvent& e) override;
  bool OnKeyUp(const ui::KeyEvent& e) override;
  bool OnChar(wchar_t ch) override;
  void OnStateChanged() override;
  void OnFocusChanged(bool focused) override;
  void OnTimer() override;
  bool WantsIme() const override { return wantsIme; }
  bool OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  bool OnContextMenu(const ui::ContextMenuEvent& e) override;

  const std::string& name() const { return name_; }

  bool clips = false;
  ui::Point offset;
  bool wantsMouse = false;
  bool focusable = false;
  bool wantsIme = false;
  bool handlesKeys = false;
  bool handlesWheel = false;
  int cursor = ui::kCursorArrow;
  float measuredHeight = 0;
  ui::Color fill{0, 0, 0, 0};
  std::function<void(const ui::MouseEvent&)> onMouseDown;
  std::function<void()> onTimer;
  std::function<bool(UINT)> onIme;
  ui::MouseEvent lastMouse;

 private:
  void Log(const std::string& call) {
    if (log_) log_->Add(name_ + ":" + call);
  }
  std::string name_;
  CallLog* log_;
};

// A toolkit window whose content the test supplies.
class TestWindow : public ui::Window {
 public:
  using Content = std::function<std::unique_ptr<ui::Widget>(ui::Host&)>;
  explicit TestWindow(Content c = nullptr, CallLog* log = nullptr) : content_(std::move(c)), log_(log) {}
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  void OnDestroyed() override {
    if (log_) log_->Add("window:OnDestroyed");
  }
  // Creates it with the options (class "KvTestWindow" unless given), shows it
  // at the front and pumps until it has painted once.
  bool Open(ui::WindowOptions options = {});

 private:
  Content content_;
  CallLog* log_;
};

// Dispatches every pending message of the thread.
void pump();
// Pumps until `done` holds; false after the deadline (a safety net).
bool pump_until(const std::function<bool()>& done, DWORD timeout_ms = 20000);
// Pumps for a while: for proving that something does NOT happen.
void pump_for(DWORD ms);

// Input through SendInput: keys by virtual key with their scan codes.
void key_down(WORD vk);
void key_up(WORD vk);
void tap(WORD vk);
// The pointer to a screen point (absolute SendInput), then button presses.
void mouse_to(int x, int y);
void mouse_button(int button, bool down);  // 0 left, 1 right, 2 middle
void click(int x, int y, int button = 0);
// The middle of a widget of the window, in screen pixels, with the window
// laid out first.
POINT widget_centre(const ui::Window& window, const ui::Widget* widget);
// Clicks the middle of a widget of the window for real.
void click_widget(const ui::Window& window, const ui::Widget* widget);
// A left click at a screen point with `extra` in both events' dwExtraInfo (the
// host's input marker makes it the controller's), sent as one batch.
void click_with_extra(POINT at, ULONG_PTR extra);
// Each UTF-16 unit as a KEYEVENTF_UNICODE press and release (a surrogate pair
// arrives as two WM_CHARs), then a pump.
void type_units(const std::wstring& text);
// A left double click: both clicks go in as one batch of input, so that they
// arrive within the double-click time however long the window takes to
// handle (and paint after) the first.
void double_click(int x, int y);
// The X pointer by xdotool (moves that must arrive as X events).
bool xdotool(const std::wstring& arguments);
// The X keyboard focus on the window's own X window, for keys pressed through
// xdotool. X gives such keys to its focus window, and Wine moves the X focus
// to whichever program's window became active last: a key that lands on
// another program's window waits until that program reads its X events, or is
// lost when it ends first.
bool x_focus(HWND hwnd);

// Keys held on the X keyboard itself (xdotool keydown) while other input goes
// in, let go at the end of the scope. Wine sets its key state to X's each time
// one of its windows gains the pointer or the focus, so a modifier pressed
// only through SendInput can come up in the middle of a test.
class HeldKeys {
 public:
  // `names` as xdotool spells them ("ctrl+alt"); `vks` the keys GetKeyState
  // must show down before `ok` holds.
  HeldKeys(std::wstring names, std::initializer_list<int> vks);
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  bool ok = false;

 private:
  std::wstring names_;
};

// The window's snapshot, read back through a PNG file.
Pixels snapshot(ui::Window& window);

// Whether the host's toast stack holds a toast with exactly this text.
bool has_toast(const ui::Host& host, const std::wstring& text);

// The system's client-area animation setting for its lifetime (prefix-wide:
// the tests that use it hold the "desktop_input" lock). A toolkit window reads
// it when it is created. The test desktop has it off; tests of motion turn it on.
class AnimationSetting {
 public:
  explicit AnimationSetting(bool on);
  ~AnimationSetting();
  AnimationSetting(const AnimationSetting&) = delete;
  AnimationSetting& operator=(const AnimationSetting&) = delete;

 private:
  BOOL old_ = TRUE;
};

class AnimationsOff : public AnimationSetting {
 public:
  AnimationsOff() : AnimationSetting(false) {}
};

class AnimationsOn : public AnimationSetting {
 public:
  AnimationsOn() : AnimationSetting(true) {}
};

}  // namespace kvtest
