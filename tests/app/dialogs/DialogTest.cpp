// Question windows on the run's Xvfb screen with real input: answers, the
// primary button's delay, input the remote controller injected, the modal
// loop, validation and placement.
#include <gtest/gtest.h>

#include <memory>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "app/shell/Monitors.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "host/input/InputInjector.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"
#include "ui/edit/TextBox.h"

namespace {

using kelvaron::ActionButton;
using kelvaron::DialogSpec;
using kelvaron::DialogWindow;

class ManualClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return ms; }
  int64_t wall() override { return 1'700'000'000'000 + ms; }
  int64_t ms = 1'000'000;
};

// SendInput with the given extra information: the marker for the
// controller's input, 0 for the local person's.
void send_key(WORD vk, ULONG_PTR extra) {
  INPUT in[2] = {};
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_KEYBOARD;
    in[i].ki.wVk = vk;
    in[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in[i].ki.dwExtraInfo = extra;
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
  kvtest::pump();
}

void send_click(POINT at, ULONG_PTR extra) { kvtest::click_with_extra(at, extra); }

// The screen point at the centre of a widget of the dialog.
POINT centre_of(DialogWindow& d, const ui::Widget* w) {
  const ui::Rect r = w->AbsoluteRect();
  POINT p{static_cast<LONG>((r.left + r.right) / 2 * d.scale), static_cast<LONG>((r.top + r.bottom) / 2 * d.scale)};
  ClientToScreen(d.hwnd, &p);
  return p;
}

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
  void TearDown() override {
    kelvaron::set_app_clock_for_tests(nullptr);
    kelvaron::set_monitor_provider_for_tests(nullptr);
    kvtest::drain_ui();
  }

  // Shows the dialog and waits until it is the foreground window.
  DialogWindow* Show(DialogSpec spec) {
    const bool noActivate = spec.noActivate;
    return Shown(kelvaron::showDialog(std::move(spec)), noActivate);
  }
  DialogWindow* Shown(DialogWindow* d, bool noActivate = false) {
    if (!d) return nullptr;
    HWND hwnd = d->hwnd;
    d->onClosed = [this, hwnd] { closed.push_back(hwnd); };
    kvtest::pump_until([&] { return noActivate || GetForegroundWindow() == hwnd; });
    kvtest::pump();
    return d;
  }
  bool WaitClosed(HWND hwnd) {
    return kvtest::pump_until([&] { return std::find(closed.begin(), closed.end(), hwnd) != closed.end(); });
  }

  std::vector<HWND> closed;
};

// A default question: no icon, "取消" then "确定" from the right edge inward;
// Escape and the close command decline, and without a callback the dialog
// still closes.
TEST_F(DialogTest, DefaultSpecShowsTwoButtonsAndDeclinesOnEscapeAndClose) {
  DialogWindow* d = Show(DialogSpec{});
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->secondaryButton, nullptr);
  EXPECT_EQ(d->secondaryButton->text, L"取消");
  EXPECT_EQ(d->primaryButton->text, L"确定");
  EXPECT_LT(d->secondaryButton->AbsoluteRect().right, d->primaryButton->AbsoluteRect().left);
  EXPECT_NEAR(d->primaryButton->AbsoluteRect().right, d->dipWidth - 22, 1);
  const ui::Widget* header = d->host->root->children.front().get();
  ASSERT_EQ(header->children.size(), 1u);  // the title alone: no icon, no countdown
  EXPECT_NE(dynamic_cast<const kelvaron::TextView*>(header->children.front().get()), nullptr);
  HWND first = d->hwnd;
  send_key(VK_ESCAPE, 0);
  ASSERT_TRUE(WaitClosed(first));

  int answers = 0;
  bool accepted = true;
  DialogSpec spec;
  spec.onResult = [&](bool a, bool) {
    ++answers;
    accepted = a;
  };
  d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND second = d->hwnd;
  PostMessageW(second, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitClosed(second));
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(accepted);
}

// close withdraws a question without an answer; once answered, further
// answers, close and reposition change nothing.
TEST_F(DialogTest, CloseRunsNoCallbackAndNothingActsAfterTheAnswer) {
  int answers = 0;
  DialogSpec spec;
  spec.onResult = [&](bool, bool) { ++answers; };
  DialogWindow* d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND hwnd = d->hwnd;
  d->close();
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(answers, 0);

  // A modal dialog keeps its object after the answer, so what comes after
  // can be tried on it.
  DialogSpec modal;
  modal.onResult = [&](bool a, bool) { answers += a ? 10 : 1; };
  bool tried = false;
  DialogWindow* seen = nullptr;
  kelvaron::post_to_ui([&] {
    HWND h = FindWindowW(kelvaron::kDialogClass, nullptr);
    seen = dynamic_cast<DialogWindow*>(ui::Window::Lookup(h, GetCurrentThreadId()));
    if (!seen) return;
    SendMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    RECT before{};
    GetWindowRect(h, &before);
    seen->hintLabel->setText(L"更长的提示文字");
    seen->hintBox->SetVisible(true);
    seen->reposition();
    seen->close();
    SendMessageW(h, WM_CLOSE, 0, 0);
    RECT after{};
    GetWindowRect(h, &after);
    tried = EqualRect(&before, &after) && seen->lastMoveMs == 0;
  });
  EXPECT_FALSE(kelvaron::runDialog(std::move(modal)));
  EXPECT_TRUE(tried);
  EXPECT_EQ(answers, 1);
}

// The primary button waits out okDelayMs on the real timer; a required check
// holds it after that, and Enter in a field cannot accept past it.
TEST_F(DialogTest, DelayAndRequiredCheckHoldThePrimaryButton) {
  std::vector<int> answers;
  DialogSpec spec;
  spec.okDelayMs = 200;
  spec.inputs.push_back({L"名称", L"abc", 0, false});
  spec.onInputsChecked = [&](bool a, bool c, const std::vector<std::wstring>& v) {
    answers.push_back(a * 100 + c * 10 + static_cast<int>(v.size()));
  };
  // No message runs between the start and these checks, so the timer cannot
  // have fired yet.
  const int64_t started = kelvaron::now_ms();
  DialogWindow* d = kelvaron::showDialog(std::move(spec));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->primaryButton->enabled);
  EXPECT_EQ(d->host->focus, d->fields.front()->textBox);
  Shown(d);
  int64_t enabledAt = 0;
  ASSERT_TRUE(kvtest::pump_until([&] {
    if (d->primaryButton->enabled && !enabledAt) enabledAt = kelvaron::now_ms();
    return d->delayElapsed;
  }));
  EXPECT_TRUE(d->primaryButton->enabled);
  EXPECT_GE(enabledAt - started, 200);
  HWND hwnd = d->hwnd;
  send_key(VK_RETURN, 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(answers, std::vector<int>{101});

  answers.clear();
  DialogSpec held;
  held.okDelayMs = 200;
  held.checkText = L"我已了解";
  held.requireCheck = true;
  held.inputs.push_back({L"名称", L"", 0, false});
  held.onInputsChecked = [&](bool a, bool c, const std::vector<std::wstring>& v) {
    answers.push_back(a * 100 + c * 10 + static_cast<int>(v.size()));
  };
  d = Show(std::move(held));
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(kvtest::pump_until([&] { return d->delayElapsed; }));
  EXPECT_FALSE(d->primaryButton->enabled);
  send_key(VK_RETURN, 0);
  EXPECT_TRUE(answers.empty());
  d->checkBox->SetChecked(true, true);
  EXPECT_TRUE(d->primaryButton->enabled);
  d->checkBox->SetChecked(false, true);
  EXPECT_FALSE(d->primaryButton->enabled);
  d->checkBox->SetChecked(true, true);
  hwnd = d->hwnd;
  send_key(VK_RETURN, 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(answers, std::vector<int>{111});
}

// With localOnly the controller's clicks, keys and the characters of its
// keys do nothing; the local person's input answers.
TEST_F(DialogTest, LocalOnlyIgnoresTheControllersInput) {
  std::vector<std::wstring> values;
  int answers = 0;
  DialogSpec spec;
  spec.localOnly = true;
  spec.inputs.push_back({L"名称", L"", 0, false});
  spec.onInputs = [&](bool a, const std::vector<std::wstring>& v) {
    answers += a ? 1 : 0;
    values = v;
  };
  DialogWindow* d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND hwnd = d->hwnd;
  send_key('A', kelvaron::kInputMarker);
  send_key(VK_ESCAPE, kelvaron::kInputMarker);
  send_click(centre_of(*d, d->primaryButton), kelvaron::kInputMarker);
  send_click(centre_of(*d, d->secondaryButton), kelvaron::kInputMarker);
  kvtest::drain_ui();
  EXPECT_FALSE(d->finished);
  EXPECT_EQ(d->fields.front()->textBox->text, L"");
  send_key('B', 0);
  EXPECT_EQ(d->fields.front()->textBox->text, L"b");
  send_click(centre_of(*d, d->primaryButton), 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(values, std::vector<std::wstring>{L"b"});
}

// A click within 300 ms of reposition moving the dialog is dropped; one
// after that answers. The clock is the application's test clock.
TEST_F(DialogTest, ClickRightAfterARepositionMoveIsIgnored) {
  ManualClock clock;
  kelvaron::set_app_clock_for_tests(&clock);
  int answers = 0;
  DialogSpec spec;
  spec.onResult = [&](bool a, bool) { answers += a ? 1 : 100; };
  DialogWindow* d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND hwnd = d->hwnd;
  d->hintLabel->setText(L"连接将在对方确认后开始。");
  d->hintBox->SetVisible(true);
  d->reposition();
  ASSERT_EQ(d->lastMoveMs, clock.ms);
  kvtest::pump();
  clock.ms += 299;
  send_click(centre_of(*d, d->primaryButton), 0);
  kvtest::drain_ui();
  EXPECT_FALSE(d->finished);
  clock.ms += 1;
  send_click(centre_of(*d, d->primaryButton), 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(answers, 1);
}

// The owner is disabled while runDialog runs (its click never arrives) and
// enabled and in the foreground after, whatever the answer.
TEST_F(DialogTest, RunDialogDisablesItsOwnerUntilTheAnswer) {
  kvtest::CallLog log;
  auto probe = std::make_unique<kvtest::ProbeWidget>("owner", &log);
  kvtest::ProbeWidget* raw = probe.get();
  raw->wantsMouse = true;
  kvtest::TestWindow owner([&](ui::Host&) { return std::move(probe); });
  ui::WindowOptions o;
  o.width = 600;
  o.height = 400;
  ASSERT_TRUE(owner.Open(o));
  RECT ownerRect{};
  GetWindowRect(owner.hwnd, &ownerRect);

  for (bool accept : {true, false}) {
    log.Clear();
    bool ownerEnabledInside = true;
    DialogSpec spec;
    spec.owner = owner.hwnd;
    kelvaron::post_to_ui([&] {
      HWND h = FindWindowW(kelvaron::kDialogClass, nullptr);
      auto* d = dynamic_cast<DialogWindow*>(ui::Window::Lookup(h, GetCurrentThreadId()));
      ownerEnabledInside = IsWindowEnabled(owner.hwnd) != FALSE;
      send_click(POINT{ownerRect.left + 10, ownerRect.top + 10}, 0);
      send_click(centre_of(*d, accept ? d->primaryButton : d->secondaryButton), 0);
    });
    EXPECT_EQ(kelvaron::runDialog(std::move(spec)), accept);
    EXPECT_FALSE(ownerEnabledInside);
    EXPECT_FALSE(log.Has("owner:OnMouseDown")) << log.Text();
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd));
    EXPECT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == owner.hwnd; }));
  }
}

// A quit while the modal loop runs closes the dialog unanswered and reaches
// the caller's loop with its exit code.
TEST_F(DialogTest, QuitDuringRunDialogIsPostedAgain) {
  int answers = 0;
  DialogSpec spec;
  spec.onResult = [&](bool, bool) { ++answers; };
  kelvaron::post_to_ui([] { PostQuitMessage(7); });
  EXPECT_FALSE(kelvaron::runDialog(std::move(spec)));
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(FindWindowW(kelvaron::kDialogClass, nullptr), nullptr);
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      EXPECT_EQ(msg.wParam, 7u);
      break;
    }
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(quit);
}

// A validate text keeps the dialog open with the text under the fields; the
// corrected value closes it accepted.
TEST_F(DialogTest, ValidateKeepsTheDialogOpenUntilTheValuesPass) {
  std::vector<std::wstring> result;
  bool accepted = false;
  DialogSpec spec;
  spec.inputs.push_back({L"设备代码", L"12", 0, false});
  spec.validate = [](const std::vector<std::wstring>& v) {
    return v[0].size() == 9 ? std::wstring() : std::wstring(L"请输入 9 位设备代码");
  };
  spec.onInputs = [&](bool a, const std::vector<std::wstring>& v) {
    accepted = a;
    result = v;
  };
  DialogWindow* d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  HWND hwnd = d->hwnd;
  const float before = d->dipHeight;
  send_key(VK_RETURN, 0);
  EXPECT_FALSE(d->finished);
  EXPECT_TRUE(d->errorLabel->visible);
  EXPECT_EQ(d->errorLabel->text, L"请输入 9 位设备代码");
  EXPECT_GT(d->dipHeight, before);
  EXPECT_GT(d->errorLabel->AbsoluteRect().top, d->fields.front()->AbsoluteRect().bottom);
  d->fields.front()->textBox->SetText(L"123456789");
  send_click(centre_of(*d, d->primaryButton), 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(result, std::vector<std::wstring>{L"123456789"});
}

// Options: at most 32 are built, the rest left out with a warning; option i
// answers as bit i.
TEST_F(DialogTest, OptionsPastThirtyTwoAreLeftOutWithAWarning) {
  kvtest::LogCapture logs;
  uint32_t bits = 0;
  DialogSpec spec;
  for (int i = 0; i < 34; ++i) {
    spec.options.push_back({L"选项 " + std::to_wstring(i), i == 0 || i == 31 || i >= 32, static_cast<uint8_t>(i % 2)});
  }
  spec.onOptions = [&](bool, bool, uint32_t b) { bits = b; };
  DialogWindow* d = Show(std::move(spec));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->optionBoxes.size(), 32u);
  EXPECT_TRUE(logs.wait_for("34 options"));
  // Group 0 in two columns: the third option (index 4) sits under the first.
  EXPECT_EQ(d->optionBoxes[4]->AbsoluteRect().left, d->optionBoxes[0]->AbsoluteRect().left);
  EXPECT_GT(d->optionBoxes[4]->AbsoluteRect().top, d->optionBoxes[0]->AbsoluteRect().top);
  EXPECT_GT(d->optionBoxes[2]->AbsoluteRect().left, d->optionBoxes[0]->AbsoluteRect().left);
  d->optionBoxes[5]->SetChecked(true, true);
  HWND hwnd = d->hwnd;
  send_click(centre_of(*d, d->primaryButton), 0);
  ASSERT_TRUE(WaitClosed(hwnd));
  EXPECT_EQ(bits, (1u << 0) | (1u << 5) | (1u << 31));
}

// Two monitors through the provider seam: the work areas a test gives.
class TwoMonitors : public kelvaron::MonitorProvider {
 public:
  static HMONITOR first() { return reinterpret_cast<HMONITOR>(0x1001); }
  static HMONITOR second() { return reinterpret_cast<HMONITOR>(0x1002); }
  HMONITOR pick(const RECT& r) const { return r.left >= secondWork.left ? second() : first(); }
  HMONITOR from_window(HWND window, DWORD) override {
    RECT r{};
    GetWindowRect(window, &r);
    return pick(r);
  }
  HMONITOR from_rect(const RECT& rect, DWORD) override { return pick(rect); }
  HMONITOR from_point(POINT p, DWORD) override { return pick(RECT{p.x, p.y, p.x, p.y}); }
  bool work_area(HMONITOR monitor, RECT* out) override {
    if (monitor == first()) *out = firstWork;
    else if (monitor == second()) *out = secondWork;
    else return false;
    return true;
  }
  RECT firstWork{0, 0, 1024, 768};
  RECT secondWork{1024, 0, 1024 + 800, 600};
};

TEST_F(DialogTest, PlacementBesideAnAnchorAndOnTheOwnersMonitor) {
  TwoMonitors screens;
  kelvaron::set_monitor_provider_for_tests(&screens);
  kvtest::TestWindow anchor([](ui::Host&) { return std::make_unique<ui::Widget>(); });
  ui::WindowOptions o;
  o.width = 200;
  o.height = 100;
  ASSERT_TRUE(anchor.Open(o));
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  screens.firstWork = work;
  screens.secondWork = RECT{work.right, 0, work.right + 800, 600};
  SetWindowPos(anchor.hwnd, nullptr, work.right - 300, work.bottom - 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT a{};
  GetWindowRect(anchor.hwnd, &a);

  DialogSpec corner;
  corner.placement = 1;
  corner.anchor = anchor.hwnd;
  corner.noActivate = true;
  DialogWindow* d = Show(std::move(corner));
  ASSERT_NE(d, nullptr);
  RECT r{};
  GetWindowRect(d->hwnd, &r);
  EXPECT_EQ(r.right, a.right);
  EXPECT_EQ(r.bottom, a.top - static_cast<LONG>(std::lround(8 * d->scale)));
  EXPECT_TRUE(GetWindowLongW(d->hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  d->close();

  // The owner sits on the second monitor, partly past its bottom edge: the
  // dialog is centred on it and clamped into that monitor's work area.
  kvtest::TestWindow owner([](ui::Host&) { return std::make_unique<ui::Widget>(); });
  o.width = 600;
  o.height = 300;
  ASSERT_TRUE(owner.Open(o));
  SetWindowPos(owner.hwnd, nullptr, work.right + 76, 450, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT ow{};
  GetWindowRect(owner.hwnd, &ow);
  DialogSpec centred;
  centred.owner = owner.hwnd;
  centred.message = L"第二台显示器上的窗口";
  d = Show(std::move(centred));
  ASSERT_NE(d, nullptr);
  GetWindowRect(d->hwnd, &r);
  const LONG width = r.right - r.left;
  EXPECT_EQ(r.left, std::min<LONG>((ow.left + ow.right - width) / 2, screens.secondWork.right - width));
  EXPECT_EQ(r.bottom, screens.secondWork.bottom);
  d->close();
}

}  // namespace
