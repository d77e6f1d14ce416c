// Input injection through a SendInput recorder: where absolute pointers land,
// how relative movement accumulates, which records a message makes, what is
// let go again, and the lock keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "host/input/InputInjector.h"

namespace kelvaron {
namespace {

// Records every SendInput call; answers metrics and key states from tables.
struct Recorder {
  // One inner vector for each send call, so a test can check which records went out together and
  // not only their order.
  std::vector<std::vector<INPUT>> calls;
  std::map<int, int> metrics{{SM_XVIRTUALSCREEN, 0}, {SM_YVIRTUALSCREEN, 0}, {SM_CXVIRTUALSCREEN, 1920},
                             {SM_CYVIRTUALSCREEN, 1080}, {SM_CXSCREEN, 1920}, {SM_CYSCREEN, 1080}};
  std::map<int, SHORT> key_states;
  std::map<int, SHORT> async_states;

  // The lambdas capture this, so the recorder must outlive the injector and stay where it is. They
  // read the tables at call time: a test may change a metric or key state after the injector has
  // been made.
  InputInjector injector() {
    InputSystem s;
    s.send = [this](std::vector<INPUT>& r) {
      calls.push_back(r);
      // Reports that the whole batch was accepted.
      return static_cast<UINT>(r.size());
    };
    s.metric = [this](int i) { return metrics[i]; };
    s.key_state = [this](int vk) { return key_states[vk]; };
    s.async_key_state = [this](int vk) { return async_states[vk]; };
    // Shift gets 0x2A and other keys their code plus 0x100, so 0x42 gives 0x142. A scan code taken
    // from this table is thus easy to tell from a virtual key code.
    s.vk_to_scan = [](UINT vk) { return vk == VK_SHIFT ? 0x2Au : vk + 0x100u; };  // recognisable
    return InputInjector(s);
  }
  std::vector<INPUT> all() const {
    std::vector<INPUT> out;
    for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

PointerEvent at(float x, float y, uint32_t buttons = 0, int32_t wheel = 0) { return PointerEvent{x, y, buttons, wheel}; }

// The pixel is first found inside the captured rectangle, then scaled so that the last column of
// the virtual screen is 65535. Pixel 1920 of 3840 gives 1920 * 65535 / 3839, about 32776.
// Positions of 1 and beyond end on the last pixel, 1919; negative ones and NaN end on the left
// edge.
TEST(InputInjector, AbsolutePointerLandsOnThePixelOfTheCapturedDisplay) {
  struct Case {
    RECT rect;
    int vw, vh;
    float x, y;
    LONG px, dx;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{1920, 0, 3840, 1080}, 3840, 1080, 0.0f, 0.0f, 1920, 32776},  // second display
      {{0, 0, 1920, 1080}, 1920, 1080, 1.0f, 0.0f, 1919, 65535},
      {{0, 0, 1920, 1080}, 1920, 1080, -0.5f, 0.0f, 0, 0},
      {{0, 0, 1920, 1080}, 1920, 1080, nan, 0.0f, 0, 0},
      {{0, 0, 1920, 1080}, 1920, 1080, 7.0f, 0.0f, 1919, 65535},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.metrics[SM_CXVIRTUALSCREEN] = c.vw;
    rec.metrics[SM_CYVIRTUALSCREEN] = c.vh;
    InputInjector inj = rec.injector();
    EXPECT_EQ(pixel_of(c.rect, c.x, c.y).x, c.px) << c.x;
    inject_pointer_absolute(inj, at(c.x, c.y), c.rect, 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    ASSERT_EQ(rec.calls[0].size(), 1u);
    const MOUSEINPUT& m = rec.calls[0][0].mi;
    EXPECT_EQ(m.dx, c.dx) << c.x;
    // Without MOUSEEVENTF_VIRTUALDESK Windows would map 0 to 65535 onto the primary display only,
    // and the second display could not be reached.
    EXPECT_EQ(m.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE));
    EXPECT_EQ(m.dwExtraInfo, kInputMarker);
  }
}

TEST(InputInjector, RotationIsUndoneBeforeMapping) {
  struct Case {
    uint32_t rotation;
    float x, y, want_x, want_y;
  };
  // Rotation 2 turns (x, y) into (1 - y, x), 3 into (1 - x, 1 - y) and 4 into (y, 1 - x). 1 and
  // unknown values such as 9 leave the point as it is.
  const Case cases[] = {{2, 0.25f, 0.0f, 1.0f, 0.25f}, {3, 0.25f, 0.0f, 0.75f, 1.0f}, {4, 0.25f, 0.0f, 0.0f, 0.75f},
                        {1, 0.25f, 0.0f, 0.25f, 0.0f}, {9, 0.25f, 0.5f, 0.25f, 0.5f}};
  for (const Case& c : cases) {
    float x = c.x, y = c.y;
    unrotate(c.rotation, &x, &y);
    EXPECT_FLOAT_EQ(x, c.want_x) << c.rotation;
    EXPECT_FLOAT_EQ(y, c.want_y) << c.rotation;
  }
}

TEST(InputInjector, TooSmallTargetsOrScreensInjectNothing) {
  Recorder rec;
  InputInjector inj = rec.injector();
  inject_pointer_absolute(inj, at(0.5f, 0.5f, 1), RECT{0, 0, 1, 1080}, 0);
  // The rectangle is fine this time, but a screen one pixel wide leaves a span of width - 1 = 0 to
  // scale by.
  rec.metrics[SM_CXVIRTUALSCREEN] = 1;
  inject_pointer_absolute(inj, at(0.5f, 0.5f, 1), RECT{0, 0, 1920, 1080}, 0);
  EXPECT_TRUE(rec.calls.empty());
  // The button must not be remembered as held either, or a later release would send an "up" for a
  // press that never went out.
  EXPECT_EQ(inj.buttons, 0u);  // nothing was pressed
}

TEST(InputInjector, RelativeMovementCarriesFractionsAndIsClamped) {
  Recorder rec;
  InputInjector inj = rec.injector();
  // The fractions add up in the injector: 0.4, then 0.8, then 1.2, which sends one pixel and keeps
  // 0.2.
  for (int i = 0; i < 3; ++i) inject_pointer_relative(inj, at(0.4f, 0.0f), 0);
  ASSERT_EQ(rec.calls.size(), 1u) << "two sub-pixel moves send nothing";
  EXPECT_EQ(rec.calls[0][0].mi.dx, 1);
  EXPECT_EQ(rec.calls[0][0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE));
  EXPECT_NEAR(inj.remainder_x, 0.2f, 1e-5);

  rec.calls.clear();
  inj.remainder_x = 0;
  // Too large a step is cut to 4096, but an infinite one counts as no movement and is not clamped
  // to the limit.
  inject_pointer_relative(inj, at(10000.0f, -std::numeric_limits<float>::infinity()), 0);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0][0].mi.dx, 4096);
  EXPECT_EQ(rec.calls[0][0].mi.dy, 0);
}

TEST(InputInjector, ButtonsAndWheelsGoInOneCallAfterTheMove) {
  Recorder rec;
  InputInjector inj = rec.injector();
  // Wheel only: relative mode sends no move, absolute mode one move.
  inject_pointer_relative(inj, at(0, 0, 0, 120), 0);
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].size(), 1u);
  EXPECT_EQ(rec.calls[0][0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
  // mouseData is unsigned although wheel steps are signed, hence the cast.
  EXPECT_EQ(static_cast<int32_t>(rec.calls[0][0].mi.mouseData), 120);
  rec.calls.clear();
  inject_pointer_absolute(inj, at(0.5f, 0.5f, 0, -120), RECT{0, 0, 1920, 1080}, 0);
  ASSERT_EQ(rec.calls[0].size(), 2u);
  EXPECT_TRUE(rec.calls[0][0].mi.dwFlags & MOUSEEVENTF_MOVE);
  EXPECT_EQ(rec.calls[0][1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));

  // Left held, then right held instead, with a horizontal wheel.
  rec.calls.clear();
  inject_pointer_absolute(inj, at(0.5f, 0.5f, 0x01), RECT{0, 0, 1920, 1080}, 0);
  rec.calls.clear();
  // The event carries the complete set of held buttons, not a change. Going from 0x01 to 0x02
  // therefore gives a left "up" and a right "down", after the move and before the wheel. The last
  // argument, 60, is the horizontal wheel.
  inject_pointer_absolute(inj, at(0.5f, 0.5f, 0x02), RECT{0, 0, 1920, 1080}, 60);
  ASSERT_EQ(rec.calls.size(), 1u);
  const std::vector<INPUT>& r = rec.calls[0];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_LEFTUP));
  EXPECT_EQ(r[2].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_RIGHTDOWN));
  EXPECT_EQ(r[3].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_HWHEEL));
  EXPECT_EQ(r[3].mi.mouseData, 60u);
  for (const INPUT& in : r) EXPECT_EQ(in.mi.dwExtraInfo, kInputMarker);

  // The extra buttons carry their number.
  rec.calls.clear();
  // The right button (0x02) is still held from the step before, so only 0x10 is new and one record
  // is expected.
  inject_pointer_relative(inj, at(0, 0, 0x02 | 0x10), 0);
  ASSERT_EQ(rec.calls[0].size(), 1u);
  EXPECT_EQ(rec.calls[0][0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_XDOWN));
  EXPECT_EQ(rec.calls[0][0].mi.mouseData, static_cast<DWORD>(XBUTTON2));
}

TEST(InputInjector, KeysByCodeOrByScanCode) {
  struct Case {
    uint32_t vk, down, flags;
    bool injected;
    WORD want_vk, want_scan;
    DWORD want_flags;
  };
  // In flags, bit 0 marks an extended key, bit 1 asks for injection by scan code, and the upper 16
  // bits hold that scan code: 2 | (0x2A << 16) is Shift by scan code 0x2A. Sent by code, a key
  // still carries the scan code from the table. Codes outside 1 to 255 are dropped.
  const Case cases[] = {
      {0x42, 1, 0, true, 0x42, 0x142, 0},
      {0x42, 0, 1, true, 0x42, 0x142, KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY},
      {0x10, 1, 2 | (0x2A << 16), true, 0x10, 0x2A, KEYEVENTF_SCANCODE},  // the key goes along
      {0x10, 1, 2, true, 0x10, 0x2A, 0},  // scan code 0: by code
      {VK_PAUSE, 1, 2 | (0x45 << 16), true, VK_PAUSE, VK_PAUSE + 0x100, 0},  // Pause always by code
      {255, 1, 0, true, 255, 255 + 0x100, 0},
      {0, 1, 0, false, 0, 0, 0},
      {256, 1, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Recorder rec;
    InputInjector inj = rec.injector();
    inject_key(inj, KeyEvent{c.vk, c.down, c.flags});
    if (!c.injected) {
      EXPECT_TRUE(rec.calls.empty()) << c.vk;
      continue;
    }
    ASSERT_EQ(rec.calls.size(), 1u) << c.vk;
    const KEYBDINPUT& k = rec.calls[0][0].ki;
    EXPECT_EQ(k.wVk, c.want_vk) << c.vk;
    EXPECT_EQ(k.wScan, c.want_scan) << c.vk;
    EXPECT_EQ(k.dwFlags, c.want_flags) << c.vk;
    EXPECT_EQ(k.dwExtraInfo, kInputMarker);
  }
}

TEST(InputInjector, ReleaseLetsGoOfWhatWasPressedOnce) {
  Recorder rec;
  InputInjector inj = rec.injector();
  inject_key(inj, KeyEvent{VK_SHIFT, 1, 2 | (0x2A << 16)});  // Shift by scan code
  inject_key(inj, KeyEvent{VK_RIGHT, 1, 1});
  inject_key(inj, KeyEvent{0x41, 1, 0});
  inject_key(inj, KeyEvent{0x41, 0, 0});  // let go by the controller
  // Half a pixel is too little for a move, so it stays in the remainder, which the release has to
  // clear as well.
  inject_pointer_relative(inj, at(0.5f, 0, 0x01 | 0x08), 0);
  // The high bit means "down right now". The injector never pressed Ctrl itself, so only this
  // state can lead to its release.
  rec.async_states[VK_CONTROL] = static_cast<SHORT>(0x8000);  // Windows says Ctrl is down
  rec.async_states[VK_CAPITAL] = static_cast<SHORT>(0x8000);  // lock keys are left alone
  rec.calls.clear();

  release_all_input(inj);
  // Three separate calls, in this order: mouse buttons, keys the injector remembers as pressed,
  // then modifiers that only Windows reports as down.
  ASSERT_EQ(rec.calls.size(), 3u);
  const std::vector<INPUT>& buttons = rec.calls[0];
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_LEFTUP));
  EXPECT_EQ(buttons[1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_XUP));
  EXPECT_EQ(buttons[1].mi.mouseData, static_cast<DWORD>(XBUTTON1));
  const std::vector<INPUT>& keys = rec.calls[1];
  ASSERT_EQ(keys.size(), 2u);  // Shift (0x10) before Right (0x27); A was already up
  EXPECT_EQ(keys[0].ki.wVk, VK_SHIFT);
  EXPECT_EQ(keys[0].ki.wScan, 0x2A);
  // A key is let go the way it was pressed: Shift went down by scan code, so its "up" carries the
  // same scan code and flag. Right keeps its extended flag for the same reason.
  EXPECT_EQ(keys[0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP));
  EXPECT_EQ(keys[1].ki.wVk, VK_RIGHT);
  EXPECT_EQ(keys[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY));
  const std::vector<INPUT>& stuck = rec.calls[2];
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].ki.wVk, VK_CONTROL);
  EXPECT_EQ(inj.remainder_x, 0.0f);

  rec.calls.clear();
  // The recorder does not react to the "up" it was sent, so the test itself has to mark Ctrl as no
  // longer down.
  rec.async_states.clear();
  release_all_input(inj);
  EXPECT_TRUE(rec.calls.empty()) << "a second release has nothing left to let go";
}

TEST(InputInjector, LockKeysAreToggledOnlyWhenTheyDiffer) {
  Recorder rec;
  InputInjector inj = rec.injector();
  // The low bit of the key state says the lock is on. Caps Lock already matches the wish, while
  // Num Lock has no entry and so reads as 0, off.
  rec.key_states[VK_CAPITAL] = 1;
  sync_lock_key(inj, VK_CAPITAL, true);
  EXPECT_TRUE(rec.calls.empty());
  sync_lock_key(inj, VK_NUMLOCK, true);
  ASSERT_EQ(rec.calls.size(), 1u);
  // Press and release go in one call, because a lock key changes its state with a full tap.
  ASSERT_EQ(rec.calls[0].size(), 2u);
  EXPECT_EQ(rec.calls[0][0].ki.wVk, VK_NUMLOCK);
  EXPECT_EQ(rec.calls[0][0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY));
  EXPECT_EQ(rec.calls[0][1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP));
}

TEST(InputInjector, ShortPayloadsAreNotParsed) {
  PointerEvent p;
  KeyEvent k;
  // A pointer event is four 4-byte fields, 16 bytes, so 15 are refused and surplus bytes are
  // accepted. A key event has three such fields, so 11 bytes are one short.
  EXPECT_FALSE(parse_pointer(std::vector<uint8_t>(15), &p));
  EXPECT_TRUE(parse_pointer(std::vector<uint8_t>(20), &p));
  EXPECT_FALSE(parse_key(std::vector<uint8_t>(11), &k));
}

}  // namespace
}  // namespace kelvaron
