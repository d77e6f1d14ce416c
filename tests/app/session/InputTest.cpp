// Real input through the view to a host over loopback: clicks mapped into the
// picture and a release outside the view, sided modifier keys and the key
// map, hot keys and keys kept local, the Ctrl+wheel zoom, relative mouse
// mode with raw motion, edge panning, dropped files, and closing a session
// whose host fell silent.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "app/session/ViewTesting.h"
#include "core/base/WindowDpi.h"
#include "support/HangGuard.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;
using viewtest::KeyMessage;
using viewtest::kLeft;
using viewtest::kSide;
using viewtest::kTop;
using viewtest::send_key;
using viewtest::ViewSession;

namespace {

constexpr uint32_t kScanFlag = 2;

uint32_t flags(uint32_t scan, bool extended) { return (extended ? 1u : 0u) | kScanFlag | (scan << 16); }

bool has_key(const std::vector<KeyMessage>& keys, uint32_t key, bool down) {
  return std::any_of(keys.begin(), keys.end(), [&](const KeyMessage& k) { return k.key == key && k.down == down; });
}

size_t count_key(const std::vector<KeyMessage>& keys, uint32_t key, bool down) {
  return static_cast<size_t>(
      std::count_if(keys.begin(), keys.end(), [&](const KeyMessage& k) { return k.key == key && k.down == down; }));
}

// An in-process drop of these paths, as the shell posts it.
HDROP make_drop(const std::vector<std::wstring>& paths) {
  size_t chars = 2;  // the list ends with an empty name, even an empty list
  for (const std::wstring& p : paths) chars += p.size() + 1;
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  auto* out = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(header) + sizeof(DROPFILES));
  for (const std::wstring& p : paths) {
    std::memcpy(out, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
    out += p.size() + 1;
  }
  GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

TEST(ViewInput, ClicksMapIntoThePictureAndAReleaseOutsideTheViewIsReported) {
  kvtest::LogCapture log;
  ViewSession s;
  ASSERT_TRUE(s.ok);
  // The pointer starts off the view (an earlier test may have left it over
  // the place where the view opened).
  kvtest::mouse_to(kLeft + kSide + 80, kTop + 500);
  ASSERT_TRUE(kvtest::pump_until([&] { return !s.view.tracking; }));
  std::vector<bool> hover;
  s.view.onHover = [&](bool on) { hover.push_back(on); };
  // Above the picture, in the letterbox: the top row at the same x.
  kvtest::click(kLeft + 250, kTop + 100);
  std::vector<viewtest::PointerMessage> p;
  auto press = p.end();
  ASSERT_TRUE(kvtest::pump_until([&] {
    p = s.pointers();
    press = std::find_if(p.begin(), p.end(), [](const auto& m) { return m.buttons == kButtonLeft; });
    return press != p.end() && p.back().buttons == 0;
  }));
  EXPECT_FALSE(press->relative);
  EXPECT_NEAR(press->x, 0.25f, 1e-3);
  EXPECT_EQ(press->y, 0.0f);
  // Pointed at: x in the high half, the top row in the low.
  EXPECT_NEAR(static_cast<double>(s.engine.pointer_at() >> 16), 0.25 * 0xFFFE, 0xFFFE / 500.0);
  EXPECT_EQ(s.engine.pointer_at() & 0xFFFF, 0u);
  EXPECT_EQ(hover, std::vector<bool>{true});
  const std::string text = log.text();
  EXPECT_NE(text.find("hwnd=1000x1000 frame=1920x1080 -> n=(0.2"), std::string::npos) << text;
  EXPECT_NE(text.find(",0.0000)"), std::string::npos);

  // Pressed inside, released right of the view: released at the right edge.
  kvtest::mouse_to(kLeft + 600, kTop + 500);
  kvtest::mouse_button(0, true);
  kvtest::mouse_to(kLeft + kSide + 80, kTop + 500);
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] {
    p = s.pointers();
    return !p.empty() && p.back().buttons == 0 && p.back().x == 1.0f;
  })) << "the release reached the host at the picture's edge";
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_NEAR(p.back().y, 0.5f, 1e-3);
  // Off the view: the host is no longer pointed at.
  ASSERT_TRUE(kvtest::pump_until([&] { return hover.size() >= 2; }));
  EXPECT_EQ(hover, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.engine.pointer_at(), kNoPointAt);
}

TEST(ViewInput, ModifiersReachTheHostSidedAndTheKeyMapApplies) {
  ViewSession s;
  ASSERT_TRUE(s.ok);
  viewtest::use_key_rules("", "", "CapsLock=Esc");
  struct Case {
    WORD vk, scan;
    bool extended;
    KeyMessage expected;
  };
  const Case cases[] = {
      {VK_LSHIFT, 0x2A, false, {0xA0, true, flags(0x2A, false)}},
      {VK_RSHIFT, 0x36, false, {0xA1, true, flags(0x36, false)}},
      {VK_LCONTROL, 0x1D, false, {0xA2, true, flags(0x1D, false)}},
      {VK_RCONTROL, 0x1D, true, {0xA3, true, flags(0x1D, true)}},
      {VK_LMENU, 0x38, false, {0xA4, true, flags(0x38, false)}},
      {VK_RMENU, 0x38, true, {0xA5, true, flags(0x38, true)}},
      {VK_CAPITAL, 0x3A, false, {0x1B, true, flags(0x01, false)}},
      {'Q', 0x10, false, {'Q', true, flags(0x10, false)}},
  };
  for (const Case& c : cases) {
    send_key(c.vk, c.scan, c.extended, true);
    send_key(c.vk, c.scan, c.extended, false);
  }
  // Caps Lock again, so the local lock state is as it was.
  send_key(VK_CAPITAL, 0x3A, false, true);
  send_key(VK_CAPITAL, 0x3A, false, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return s.keys().size() >= 2 * std::size(cases) + 2; }));
  std::vector<KeyMessage> downs;
  for (const KeyMessage& k : s.keys())
    if (k.down) downs.push_back(k);
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_LT(i, downs.size());
    EXPECT_EQ(downs[i].key, cases[i].expected.key) << i;
    EXPECT_EQ(downs[i].flags, cases[i].expected.flags) << i;
  }
}

TEST(ViewInput, AHotKeyFiresOnceAndReleasesTheHostsModifiersButNotUnderAltGr) {
  ViewSession s;
  ASSERT_TRUE(s.ok);
  std::vector<int> slots;
  s.view.onHotKey = [&](int slot) { slots.push_back(slot); };
  send_key(VK_LCONTROL, 0x1D, false, true);
  send_key(VK_LMENU, 0x38, false, true);
  send_key('F', 0x21, false, true);
  send_key('F', 0x21, false, true);  // a repeat
  send_key('F', 0x21, false, false);
  send_key(VK_LMENU, 0x38, false, false);
  send_key(VK_LCONTROL, 0x1D, false, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return count_key(s.keys(), 0xA2, false) >= 2; }));
  std::vector<KeyMessage> keys = s.keys();
  EXPECT_EQ(slots, std::vector<int>{1});
  EXPECT_FALSE(has_key(keys, 'F', true)) << "the hot key itself never reaches the host";
  // Ctrl and Alt were released on the host as the hot key fired.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[2], (KeyMessage{0xA2, false, flags(0x1D, false)}));
  EXPECT_EQ(keys[3], (KeyMessage{0xA4, false, flags(0x38, false)}));

  // With right Alt (AltGr) no rule matches: the keys go to the host.
  const size_t before = keys.size();
  send_key(VK_LCONTROL, 0x1D, false, true);
  send_key(VK_RMENU, 0x38, true, true);
  send_key('F', 0x21, false, true);
  send_key('F', 0x21, false, false);
  send_key(VK_RMENU, 0x38, true, false);
  send_key(VK_LCONTROL, 0x1D, false, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return s.keys().size() >= before + 6; }));
  keys = s.keys();
  EXPECT_TRUE(has_key(keys, 'F', true));
  EXPECT_EQ(slots.size(), 1u);
}

TEST(ViewInput, AnIgnoredKeyStaysLocalAndTheHostSeesOnlyTheTidyKey) {
  ViewSession s;
  ASSERT_TRUE(s.ok);
  viewtest::use_key_rules("", "Alt+F4", "");
  send_key(VK_LMENU, 0x38, false, true);
  send_key(VK_F4, 0x3E, false, true);
  send_key(VK_F4, 0x3E, false, false);
  send_key(VK_LMENU, 0x38, false, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return has_key(s.keys(), 0xA4, false); }));
  ASSERT_TRUE(kvtest::pump_until([&] { return s.parent.closes > 0; })) << "the local system closes the window";
  const std::vector<KeyMessage> keys = s.keys();
  EXPECT_EQ(count_key(keys, kTidyKey, true), 1u);
  EXPECT_EQ(count_key(keys, kTidyKey, false), 1u);
  EXPECT_FALSE(has_key(keys, VK_F4, true));
  EXPECT_FALSE(has_key(keys, VK_F4, false));
  EXPECT_EQ(s.parent.closes, 1);
  EXPECT_EQ(s.view.swallowedKey, 0u);
}

TEST(ViewInput, CtrlWheelZoomsAboutThePointerAndInRelativeModeIsSent) {
  ViewSession s;
  ASSERT_TRUE(s.ok);
  std::vector<float> steps;
  s.view.onWheelZoom = [&](float z) { steps.push_back(z); };
  kvtest::click(kLeft + 300, kTop + 500);
  std::optional<kvtest::HeldKeys> ctrl{std::in_place, L"ctrl", std::initializer_list<int>{VK_CONTROL}};
  ASSERT_TRUE(ctrl->ok);
  for (int notch = 0; notch < 5; ++notch) {
    viewtest::send_wheel(WHEEL_DELTA);
    ASSERT_TRUE(kvtest::pump_until([&] { return steps.size() >= static_cast<size_t>(std::min(notch + 1, 4)) && s.view.zoom > 0; }));
    const FitRectF r = s.view.pictureRect();
    EXPECT_NEAR((300 - r.x) / r.width, 0.3f, 1e-3) << "the picture point under the pointer stays";
    EXPECT_NEAR((500 - r.y) / r.height, 0.5f, 1e-3);
  }
  kvtest::pump_for(100);
  EXPECT_EQ(steps, (std::vector<float>{1, 1.5f, 2, 3})) << "no step past 3";
  for (int notch = 0; notch < 5; ++notch) viewtest::send_wheel(-WHEEL_DELTA);
  ASSERT_TRUE(kvtest::pump_until([&] { return steps.size() >= 8; }));
  EXPECT_EQ(s.view.zoom, 0);
  const std::vector<viewtest::PointerMessage> sent = s.pointers();
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const auto& m) { return m.wheel != 0; }))
      << "zoom steps are not sent";

  s.view.setRelativeMouse(true);
  ASSERT_TRUE(s.view.relative);
  viewtest::send_wheel(WHEEL_DELTA);
  ASSERT_TRUE(kvtest::pump_until([&] {
    const auto p = s.pointers();
    return std::any_of(p.begin(), p.end(), [](const auto& m) { return m.relative && m.wheel == WHEEL_DELTA; });
  }));
  ctrl.reset();
  EXPECT_EQ(steps.size(), 8u);
}

TEST(ViewInput, RelativeModeSendsRawMotionAndEndsWhenAnotherWindowIsActivated) {
  // Before the session: a failed assertion leaves relative mode on, and the
  // view's destroy then still reports leaving it into this list.
  std::vector<bool> changes;
  ViewSession s;
  ASSERT_TRUE(s.ok);
  s.view.onRelativeChanged = [&](bool on) { changes.push_back(on); };
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(kLeft + 500) + L" " + std::to_wstring(kTop + 500)));
  s.view.setRelativeMouse(true);
  ASSERT_EQ(changes, std::vector<bool>{true});
  RECT clip{};
  RECT frame{};
  GetClipCursor(&clip);
  GetWindowRect(s.parent.hwnd(), &frame);
  EXPECT_TRUE(EqualRect(&clip, &frame)) << "confined to the top-level window";
  SendMessageW(s.view.window, WM_SETCURSOR, reinterpret_cast<WPARAM>(s.view.window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(GetCursor(), nullptr) << "hidden in relative mode";

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(kvtest::xdotool(L"mousemove_relative -- 5 2"));
  auto motion = [&] {
    float dx = 0, dy = 0;
    for (const auto& m : s.pointers())
      if (m.relative) {
        dx += m.x;
        dy += m.y;
      }
    return std::make_pair(dx, dy);
  };
  ASSERT_TRUE(kvtest::pump_until([&] { return motion().first >= 25 && motion().second >= 10; }))
      << motion().first << "," << motion().second;
  kvtest::pump_for(200);
  EXPECT_EQ(motion(), std::make_pair(25.0f, 10.0f));

  send_key('A', 0x1E, false, true);
  ASSERT_TRUE(kvtest::pump_until([&] { return has_key(s.keys(), 'A', true); }));
  viewtest::ParentWindow other(kLeft + kSide + 20, kTop, 200, 200, L"KvViewOther");
  ASSERT_TRUE(viewtest::bring_to_front(other.hwnd(), other.hwnd()));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.view.rawRegistered);
  GetClipCursor(&clip);
  EXPECT_FALSE(EqualRect(&clip, &frame)) << "the confinement was released";
  ASSERT_TRUE(kvtest::pump_until([&] { return has_key(s.keys(), 'A', false); })) << "held keys released on the host";
  send_key('A', 0x1E, false, false);
}

TEST(ViewInput, ClosingASessionWhoseHostFellSilentReturns) {
  kvtest::LogCapture log;
  kvtest::JumpClock clock;
  ViewSession s;
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(kLeft + 500) + L" " + std::to_wstring(kTop + 500)));
  s.view.setRelativeMouse(true);
  ASSERT_TRUE(s.view.relative);
  send_key('A', 0x1E, false, true);
  ASSERT_TRUE(kvtest::pump_until([&] { return has_key(s.keys(), 'A', true); }));

  // The host stops answering; past the silence limit the engine drops the
  // link and reconnects to a port that takes the connection but never
  // answers its handshake. The tab is closed while that handshake waits.
  s.host.link().set_answer_pings(false);
  clock.advance(kPeerSilenceMs + 1000);
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    return log.count("peer idle timeout") == 1 && log.count("connect: the LAN answered first") >= 2;
  }));
  EXPECT_EQ(s.engine.state(), SessionEngine::Reconnecting);
  send_key('A', 0x1E, false, false);

  // As the pane closes a tab. A hang here cannot fail the test from the UI
  // thread, so the guard ends the program with a failure.
  {
    kvtest::HangGuard guard("closing a session whose host fell silent", 60000);
    s.view.setRelativeMouse(false);
    s.engine.stop();
  }
  EXPECT_EQ(s.engine.state(), SessionEngine::Idle);
  EXPECT_FALSE(s.engine.running());
}

TEST(ViewInput, EdgePanningMovesAZoomedPictureWhileThePointerRestsAtTheEdge) {
  viewtest::ViewRig s(1920, 1080);
  ASSERT_TRUE(viewtest::bring_to_front(s.parent.hwnd(), s.view.window));
  s.view.setZoomPan(2, 0, 0);
  SetCursorPos(kLeft + 0, kTop + 500);
  s.view.edgePanArmed = true;  // as a move into the edge zone leaves it
  s.view.edgePanTick();
  const float scale = static_cast<float>(dpiForWindow(s.view.window)) / 96.0f;
  EXPECT_FLOAT_EQ(s.view.panX, 18 * scale) << "full speed at the very edge";
  for (int i = 0; i < 100; ++i) s.view.edgePanTick();
  EXPECT_FLOAT_EQ(s.view.panX, 1420) << "until the picture's left edge meets the view's";
  EXPECT_TRUE(s.view.edgePanArmed) << "the timer keeps running while the pointer stays";
  EXPECT_FLOAT_EQ(s.view.pictureRect().x, 0);

  SetCursorPos(kLeft + 500, kTop + 500);
  s.view.edgePanTick();
  EXPECT_FALSE(s.view.edgePanArmed) << "away from the edges the timer stops";
  EXPECT_FLOAT_EQ(s.view.panX, 1420);
}

TEST(ViewInput, FilesDroppedOverTheViewAreDeliveredAndOthersIgnored) {
  kvtest::LogCapture log;
  viewtest::ViewRig rig(1920, 1080);
  viewtest::ParentWindow other(kLeft + kSide + 20, kTop, 200, 200, L"KvViewOther");
  std::vector<std::pair<std::vector<std::wstring>, std::pair<float, float>>> drops;
  rig.view.onFilesDropped = [&](const std::vector<std::wstring>& paths, float x, float y) {
    drops.push_back({paths, {x, y}});
  };
  const std::vector<std::wstring> paths = {L"C:\\users\\a.txt", std::wstring(kMaxDropPath, L'x'), L"D:\\b"};

  SetCursorPos(kLeft + kSide + 120, kTop + 100);
  PostMessageW(rig.view.window, WM_DROPFILES, reinterpret_cast<WPARAM>(make_drop(paths)), 0);
  ASSERT_TRUE(kvtest::pump_until([&] {
    return log.count("WM_DROPFILES ignored: the cursor is not over this window (it is over KvViewOther)") == 1;
  }));
  EXPECT_TRUE(drops.empty());

  SetCursorPos(kLeft + 500, kTop + 500);
  PostMessageW(rig.view.window, WM_DROPFILES, reinterpret_cast<WPARAM>(make_drop({})), 0);
  PostMessageW(rig.view.window, WM_DROPFILES, reinterpret_cast<WPARAM>(make_drop(paths)), 0);
  ASSERT_TRUE(kvtest::pump_until([&] { return !drops.empty(); }));
  ASSERT_EQ(drops.size(), 1u) << "an empty drop is nothing";
  EXPECT_EQ(drops[0].first, (std::vector<std::wstring>{L"C:\\users\\a.txt", L"D:\\b"})) << "the over-long path is skipped";
  EXPECT_NEAR(drops[0].second.first, 0.5f, 1e-3);
  EXPECT_NEAR(drops[0].second.second, 0.5f, 1e-3);

  rig.view.frameWidth = 0;  // no picture: no point
  PostMessageW(rig.view.window, WM_DROPFILES, reinterpret_cast<WPARAM>(make_drop({L"C:\\c"})), 0);
  ASSERT_TRUE(kvtest::pump_until([&] { return drops.size() == 2; }));
  EXPECT_EQ(drops[1].second, std::make_pair(-1.0f, -1.0f));
}

}  // namespace
