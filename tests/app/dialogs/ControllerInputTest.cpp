/*
 * Checks how is_controller_input attributes window messages when only some of them carry the
 * injected-input marker. Each test hands RunSteps a message sequence, which passes through a
 * single state in order, with the thread's extra information set before each call. A key press or
 * left-button press decides for the characters and releases that follow it, so the order of steps
 * matters. Keys and the left button are remembered separately, and other mouse messages rely on
 * their own mark.
 */
#include "app/kit/ControllerInput.h"

#include <gtest/gtest.h>

#include "host/input/InputInjector.h"

namespace {

using kelvaron::ControllerInputState;
using kelvaron::is_controller_input;
using kelvaron::kInputMarker;

// Where marked and expected differ, the answer comes from an earlier press held in the state.
struct Step {
  UINT message;
  bool marked;   // the message's own extra information is the marker
  bool expected;  // counted as the controller's
};

// Runs the steps through one window's state, each with its extra information
// set as the message retrieval would have set it.
void RunSteps(const char* name, std::initializer_list<Step> steps) {
  // Starts empty for each sequence and lives through all its steps, so nothing carries over
  // between RunSteps calls.
  ControllerInputState state{};
  int i = 0;
  for (const Step& s : steps) {
    SetMessageExtraInfo(s.marked ? static_cast<LPARAM>(kInputMarker) : 0);
    EXPECT_EQ(is_controller_input(state, s.message), s.expected) << name << " step " << i;
    ++i;
  }
  // Extra information belongs to the thread, so a marker left here would reach whatever runs next
  // on it.
  SetMessageExtraInfo(0);
}

TEST(ControllerInput, DerivedMessagesFollowTheirPress) {
  RunSteps("injected key then its characters and release",
      {{WM_KEYDOWN, true, true}, {WM_CHAR, false, true}, {WM_DEADCHAR, false, true},
       {WM_UNICHAR, false, true}, {WM_KEYUP, false, true}});
  // An unmarked press replaces the remembered one, so its character and release count as local.
  RunSteps("local key after an injected one",
      {{WM_KEYDOWN, true, true}, {WM_KEYDOWN, false, false}, {WM_CHAR, false, false},
       {WM_KEYUP, false, false}});
  RunSteps("system keys",
      {{WM_SYSKEYDOWN, true, true}, {WM_SYSCHAR, false, true}, {WM_SYSDEADCHAR, false, true},
       {WM_SYSKEYUP, false, true}, {WM_SYSKEYDOWN, false, false}, {WM_SYSKEYUP, false, false}});
  RunSteps("injected key then a local click: the two are independent",
      {{WM_KEYDOWN, true, true}, {WM_LBUTTONDOWN, false, false}, {WM_LBUTTONUP, false, false},
       {WM_CHAR, false, true}});
  // The closing unmarked double click also replaces the remembered press, so the release after it
  // is local.
  RunSteps("injected press then an unmarked release",
      {{WM_LBUTTONDOWN, true, true}, {WM_LBUTTONUP, false, true}, {WM_KEYDOWN, false, false},
       {WM_LBUTTONDBLCLK, false, false}, {WM_LBUTTONUP, false, false}});
  RunSteps("an injected double click counts as a press",
      {{WM_LBUTTONDBLCLK, true, true}, {WM_LBUTTONUP, false, true}});
}

TEST(ControllerInput, OtherMessagesGoByTheirOwnMark) {
  RunSteps("right, middle, wheel and moves after an injected press and key",
      {{WM_LBUTTONDOWN, true, true}, {WM_KEYDOWN, true, true},
       {WM_RBUTTONDOWN, false, false}, {WM_RBUTTONUP, false, false}, {WM_RBUTTONDOWN, true, true},
       {WM_MBUTTONDOWN, false, false}, {WM_MOUSEWHEEL, false, false}, {WM_MOUSEMOVE, false, false},
       {WM_MOUSEMOVE, true, true}, {WM_MOUSEHWHEEL, true, true}});
  // A marked release or character leaves nothing behind: the same messages without the mark are
  // local again.
  RunSteps("a marked release or character counts without a marked press",
      {{WM_LBUTTONUP, true, true}, {WM_KEYUP, true, true}, {WM_CHAR, true, true},
       {WM_LBUTTONUP, false, false}, {WM_CHAR, false, false}});
}

}  // namespace
