// The control center as the session window opens it: its place at the
// window's corner, the toggle and its re-open guard, the popups it closes,
// the number fields, the keyboard and what its tiles and buttons do.
#include <gtest/gtest.h>

#include <cmath>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/session/BarTools.h"
#include "app/session/ControlCenter.h"
#include "app/session/QuickPanel.h"
#include "app/session/SecurityCard.h"
#include "app/session/StatsCard.h"
#include "app/control_center/CcTesting.h"
#include "app/session_window/WindowTesting.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "core/base/Text.h"
#include "ui/controls/Tabs.h"
#include "ui/edit/TextBox.h"

using namespace kelvaron;

namespace {

std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// The session window at the top of its work area, in front, with the first
// tab's session showing its picture.
struct Posed : wintest::TwoTabs {
  Posed() {
    if (!ok) return;
    wintest::show_picture(engineA);
    window.showPane(a);
    const RECT work = popupWorkArea(RECT{0, 0, 1, 1});
    SetWindowPos(window.hwnd, nullptr, work.left + 40, work.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ok = toFront();
  }
  ControlCenter& cc() { return *window.controlCenter; }
  bool openCc() {
    window.toggleControlCenter();
    return kvtest::pump_ui_until([&] { return cctest::shown(window.controlCenter.get()) && GetForegroundWindow() == cc().hwnd; });
  }
  // Types into a field of the open control center and presses Enter.
  void typeInto(TextField* field, const std::wstring& text, bool enter) {
    if (cc().host->focus != field->textBox) kvtest::click_widget(cc(), field->textBox);
    kvtest::pump_ui_until([&] { return cc().host->focus == field->textBox; });
    // What is typed replaces the whole text.
    field->textBox->SelectAll();
    field->textBox->Refresh();
    kvtest::type_units(text);
    if (enter) kvtest::tap(VK_RETURN);
    kvtest::pump_ui_until([&] { return field->textBox->text == text || enter; }, 2000);
    kvtest::drain_ui();
  }
};

TEST(CcPopup, OpensAtTheFallbackPointTogglesAndClosesTheOtherPopups) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  RemoteWindow& w = t.window;
  // A security card and a statistics card are open.
  w.toggleSecurityCard();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cctest::shown(w.securityCard.get()); }));
  ASSERT_TRUE(w.statsCard->create(w.hwnd));
  w.fillStatsCard(w.active, false);
  w.statsCard->showAt(w.popupFallback());
  ASSERT_TRUE(cctest::shown(w.statsCard.get()));

  ASSERT_TRUE(t.openCc());
  EXPECT_FALSE(cctest::shown(w.securityCard.get()));
  EXPECT_FALSE(cctest::shown(w.statsCard.get()));
  EXPECT_EQ(class_of(t.cc().hwnd), kControlCenterClass);
  RECT cc{};
  GetWindowRect(t.cc().hwnd, &cc);
  // Under the bar's "more" tool while the bar shows.
  const RECT more = w.screenRectOf(w.barTools->tools[6]);
  ASSERT_FALSE(IsRectEmpty(&more));
  EXPECT_GE(cc.top, more.bottom);
  EXPECT_LT(cc.left, more.right);
  // In full screen with the float bar collapsed no tool shows: the corner.
  w.toggleControlCenter();
  t.cc().lastHidden = 0;
  w.setFullscreen(true);
  ASSERT_TRUE(w.fullscreen);
  ASSERT_TRUE(t.openCc());
  RECT win{};
  GetWindowRect(w.hwnd, &win);
  GetWindowRect(t.cc().hwnd, &cc);
  const float s = w.scale;
  const long inset = std::lround(8 * s);
  EXPECT_EQ(cc.right - cc.left, std::lround(440 * s));
  EXPECT_EQ(cc.right, win.right - inset);
  const RECT work = popupWorkArea(cc);
  const long below = win.top + inset + std::lround(6 * s);
  if (below + (cc.bottom - cc.top) <= work.bottom) {
    EXPECT_EQ(cc.top, below);
  } else {
    // Taller than the room below the corner: kept inside the work area.
    EXPECT_EQ(cc.bottom, work.bottom);
  }

  // A second toggle closes it, a third at once does nothing, one after
  // 250 ms opens it again.
  w.toggleControlCenter();
  EXPECT_FALSE(cctest::shown(w.controlCenter.get()));
  w.toggleControlCenter();
  EXPECT_FALSE(cctest::shown(w.controlCenter.get()));
  t.cc().lastHidden -= 250;
  w.toggleControlCenter();
  EXPECT_TRUE(cctest::shown(w.controlCenter.get()));

  // The quick panel closes too.
  w.toggleControlCenter();
  w.quickPanel->showMenu(w.hwnd, w.popupFallback(), 1, L"", {{1, L"一"}, {2, L"二"}}, nullptr);
  ASSERT_TRUE(cctest::shown(w.quickPanel.get()));
  t.cc().lastHidden = 0;
  w.toggleControlCenter();
  EXPECT_FALSE(cctest::shown(w.quickPanel.get()));
  EXPECT_TRUE(cctest::shown(w.controlCenter.get()));
}

// The hints beside the choices are shown whole: the colour and sharpening
// pair, at half width each, take a second line rather than cut their hints.
TEST(CcPopup, ChoiceHintsAreShownWhole) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  ASSERT_TRUE(t.openCc());
  t.cc().host->UpdateLayout();
  const ui::TextStyles& styles = t.cc().host->textStyles;
  for (size_t c = 0; c < kCcChoiceCount; ++c) {
    const TextView* v = t.cc().values[c];
    if (!v || v->text.empty() || !v->visible || v->Width() <= 0) continue;  // not on the page shown
    SCOPED_TRACE(wide_to_utf8(v->text));
    const ui::TextStyle style = static_cast<ui::TextStyle>(v->style);
    const ui::Size whole = styles.Measure(v->text, style, v->Width(), true);
    EXPECT_LE(whole.width, v->Width() + 0.5f);
    EXPECT_LE(std::ceil(whole.height), v->Height() + 0.5f) << "the hint does not fit its lines";
    if (!v->wrap) {
      EXPECT_LE(styles.Measure(v->text, style, 100000, false).width, v->Width() + 0.5f);
    }
  }
  for (size_t c : {4u, 5u}) {
    EXPECT_FALSE(t.cc().values[c]->text.empty() || t.cc().values[c]->Width() <= 0) << c << " is not tested";
  }
}

TEST(CcPopup, ZoomFieldAsksForClampedZoomsAndKeepsItsTextOtherwise) {
  kvtest::AnimationsOff still;
  kvtest::LogCapture log;
  Posed t;
  ASSERT_TRUE(t.ok);
  ASSERT_TRUE(t.openCc());
  ControlCenter& cc = t.cc();
  RemoteView& view = *t.a->view;
  t.typeInto(cc.zoomField, L"5", true);
  EXPECT_FLOAT_EQ(view.zoom, 0.25f);
  EXPECT_TRUE(log.wait_for("view transform zoom=0.25"));
  EXPECT_EQ(cc.zoomField->textBox->text, L"25");
  t.typeInto(cc.zoomField, L"900", true);
  EXPECT_FLOAT_EQ(view.zoom, 8.0f);
  EXPECT_EQ(cc.zoomField->textBox->text, L"800");
  t.typeInto(cc.zoomField, L"0", true);
  EXPECT_FLOAT_EQ(view.zoom, 8.0f) << "no request";
  EXPECT_EQ(cc.zoomField->textBox->text, L"800");
  // Letters do not enter the field, nor a fourth digit.
  t.typeInto(cc.zoomField, L"1a2b34", false);
  EXPECT_EQ(cc.zoomField->textBox->text, L"123");

  view.setZoom(1.25f);
  kvtest::drain_ui();
  EXPECT_EQ(cc.chips[3]->selected, -1);
  EXPECT_EQ(cc.zoomField->textBox->text, L"125");
  view.setZoom(1.5f);
  kvtest::drain_ui();
  EXPECT_EQ(cc.chips[3]->selected, 2);
  EXPECT_EQ(cc.zoomField->textBox->text, L"");
}

TEST(CcPopup, TypingInTheBitrateFieldSurvivesAnUnchangedState) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  t.a->quality = 4;
  t.a->bitrate = 20;
  ASSERT_TRUE(t.openCc());
  ControlCenter& cc = t.cc();
  ASSERT_TRUE(cc.bitrateField->visible);
  EXPECT_EQ(cc.bitrateField->textBox->text, L"20");
  t.typeInto(cc.bitrateField, L"12", false);
  ASSERT_EQ(cc.bitrateField->textBox->text, L"12");
  cc.setState(t.window.snapshot());
  EXPECT_EQ(cc.bitrateField->textBox->text, L"12");
  // A changed bitrate is written even while typing.
  t.a->bitrate = 30;
  cc.setState(t.window.snapshot());
  EXPECT_EQ(cc.bitrateField->textBox->text, L"30");
  // Enter sends the typed bitrate to the pane.
  t.typeInto(cc.bitrateField, L"45", true);
  EXPECT_EQ(t.a->bitrate, 45);
}

TEST(CcPopup, CtrlShiftTabWrapsAndSwitchesStayOpenWhileButtonsClose) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  ASSERT_TRUE(t.openCc());
  ControlCenter& cc = t.cc();
  ASSERT_EQ(cc.tab, 0);
  // The modifiers are held on the X keyboard, with the X pointer over the
  // panel: Wine takes its key state from X whenever one of its windows gains
  // the pointer or the focus, and the panel's own arrival can do that late.
  const POINT over = kvtest::widget_centre(cc, cc.tabs);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(over.x) + L" " + std::to_wstring(over.y)));
  {
    kvtest::HeldKeys held(L"ctrl+shift", {VK_CONTROL, VK_SHIFT});
    ASSERT_TRUE(held.ok);
    kvtest::tap(VK_TAB);
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return cc.tab != 0; })) << "the panel saw no tab key";
  }
  ASSERT_EQ(cc.tab, 5);
  EXPECT_EQ(cc.tabs->selected, 5);
  EXPECT_EQ(cc.pages->selected, 5);
  EXPECT_EQ(cc.host->focus, cc.tabs);

  // "对方声音" switches the pane's sound and leaves the panel open, refreshed.
  cc.selectTab(2);
  kvtest::drain_ui();
  ToggleTile* audio = cc.tiles[static_cast<size_t>(CcAction::PeerAudio)];
  const bool before = t.a->audio;
  ASSERT_EQ(audio->on, before);
  kvtest::click_widget(cc, audio);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return t.a->audio != before; }));
  kvtest::drain_ui();
  EXPECT_TRUE(cctest::shown(&cc));
  EXPECT_EQ(audio->on, !before);

  // Full screen and mini mode close it, as does any button.
  for (CcAction a : {CcAction::Fullscreen, CcAction::MiniMode, CcAction::RefreshPicture}) {
    cc.lastHidden = 0;
    if (!cctest::shown(&cc)) {
      ASSERT_TRUE(t.openCc());
    }
    cc.fire(a);
    EXPECT_FALSE(cctest::shown(&cc)) << static_cast<int>(a);
  }
}

TEST(CcPopup, DisplayChipsNameTheHostsDisplaysSafely) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  DisplayItem first;
  first.id = 0;
  first.shown = true;
  DisplayItem second;
  second.id = 1;
  second.name = std::wstring(10000, L'a') + L"\u202E\x01";
  t.a->displays = {first, second};
  t.engineA.set_host_caps_for_tests(1u << 28);
  ASSERT_TRUE(t.openCc());
  ControlCenter& cc = t.cc();
  EXPECT_TRUE(cc.displayRow->visible);
  const std::vector<std::wstring>& names = cc.chips[0]->items;
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], L"显示器 1");
  EXPECT_LE(names[1].size(), 60u);
  EXPECT_EQ(names[1].find_first_of(L"\u202E\x01"), std::wstring::npos);
  EXPECT_EQ(names[2], L"全部显示器");
  EXPECT_EQ(cc.chips[0]->selected, 0);
  cc.chips[0]->select(2);
  EXPECT_EQ(t.engineA.chosen_display(), -2);
  // One display: no display row.
  t.a->displays = {first};
  cc.setState(t.window.snapshot());
  EXPECT_FALSE(cc.displayRow->visible);
}

TEST(CcPopup, WithoutAPaneOnlyTheWindowsActionsRun) {
  kvtest::AnimationsOff still;
  Posed t;
  ASSERT_TRUE(t.ok);
  int newSessions = 0;
  int mains = 0;
  t.window.onNewSession = [&] { ++newSessions; };
  t.window.onShowMain = [&] { ++mains; };
  t.window.showPane(nullptr);
  const bool pinned = t.window.pinned;
  for (uint32_t a = 0; a < kCcActionCount; ++a) {
    if (a == static_cast<uint32_t>(CcAction::Disconnect)) continue;
    t.window.runAction(static_cast<CcAction>(a));
  }
  EXPECT_EQ(newSessions, 1);
  EXPECT_EQ(mains, 1);
  EXPECT_NE(t.window.pinned, pinned);
  EXPECT_EQ(t.a->privacyScreen, false);
  EXPECT_EQ(t.a->audio, true);
  const CcState s = t.window.snapshot();
  EXPECT_TRUE(s.title.empty());
  EXPECT_EQ(s.permissions, 127);
  EXPECT_FALSE(s.connected);
  t.window.runAction(CcAction::PinBar);  // the preference as it was
}

}  // namespace
