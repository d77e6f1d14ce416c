/*
 * Checks that a thread can follow the desktop that receives input, and reads the desktop's name to
 * see where the thread stands. A desktop is assigned per thread and Windows refuses to move a
 * thread that owns a window, so every move runs on a fresh thread. An opener function passed to
 * move_to_input_desktop replaces the system's answer with a second desktop or with none, and the
 * captured log tells how many moves took place.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base/Desktop.h"
#include "support/LogCapture.h"

using namespace kelvaron;

namespace {

constexpr wchar_t kStandInName[] = L"KelvaronStandInSecure";

// The handle from GetThreadDesktop is borrowed and needs no CloseDesktop.
std::string thread_desktop() { return desktop_name(GetThreadDesktop(GetCurrentThreadId())); }

// Runs `body` on a fresh thread without windows, as capture threads are.
template <typename Body>
void on_fresh_thread(Body body) {
  // Joining at once means all log lines of the thread are written before the caller counts them.
  std::thread(body).join();
}

// Stands in for Windows switching input to another desktop (the secure
// desktop of a UAC prompt), which Wine never does.
HDESK open_stand_in_desktop() { return OpenDesktopW(kStandInName, 0, TRUE, GENERIC_ALL); }

HDESK open_nothing() { return nullptr; }

}  // namespace

TEST(Desktop, NamesTheThreadsDesktop) {
  EXPECT_EQ(desktop_name(nullptr), "");
  on_fresh_thread([] { EXPECT_EQ(thread_desktop(), "Default"); });
}

TEST(Desktop, AlreadyOnTheInputDesktopNothingMoves) {
  kvtest::LogCapture log;
  on_fresh_thread([] {
    std::string name = "stale";
    EXPECT_TRUE(move_to_input_desktop(&name));
    // The name is filled in even when the thread stays where it is; the next call shows that
    // asking for it is optional.
    EXPECT_EQ(name, "Default");
    EXPECT_TRUE(move_to_input_desktop());
  });
  EXPECT_EQ(log.count("thread moved"), 0u);
}

TEST(Desktop, FindsItsWayBackFromThePrivateTestDesktopOnce) {
  kvtest::LogCapture log;
  on_fresh_thread([] {
    move_to_test_desktop();
    EXPECT_EQ(thread_desktop(), "KelvaronSelfTest");
    std::string name;
    EXPECT_TRUE(move_to_input_desktop(&name));
    EXPECT_EQ(name, "Default");
    EXPECT_EQ(thread_desktop(), "Default");
    // The second call finds the thread already in place and logs nothing, which leaves two info
    // lines in all: one for the way out and one for the way back.
    EXPECT_TRUE(move_to_input_desktop(&name));
    EXPECT_EQ(thread_desktop(), "Default");
  });
  EXPECT_EQ(log.count("[INF] Desktop.cpp"), 2u) << log.text();
  EXPECT_EQ(log.count("thread moved to private desktop \"KelvaronSelfTest\" (self-test)"), 1u);
  EXPECT_EQ(log.count("thread moved to input desktop \"Default\""), 1u);
}

TEST(Desktop, FollowsInputToAnotherDesktopAndBack) {
  // The opener finds this desktop by name, and a desktop lives only while something holds it open,
  // so the handle is kept until the thread has finished.
  HDESK stand_in = CreateDesktopW(kStandInName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(stand_in, nullptr);
  kvtest::LogCapture log;
  on_fresh_thread([] {
    std::string name;
    EXPECT_TRUE(move_to_input_desktop(&name, open_stand_in_desktop));
    EXPECT_EQ(name, "KelvaronStandInSecure");
    EXPECT_EQ(thread_desktop(), "KelvaronStandInSecure");
    EXPECT_TRUE(move_to_input_desktop(&name));
    EXPECT_EQ(thread_desktop(), "Default");
  });
  EXPECT_EQ(log.count("thread moved to input desktop \"KelvaronStandInSecure\""), 1u) << log.text();
  EXPECT_EQ(log.count("thread moved to input desktop \"Default\""), 1u);
  CloseDesktop(stand_in);
}

TEST(Desktop, NoInputDesktopClearsTheName) {
  on_fresh_thread([] {
    std::string name = "stale";
    EXPECT_FALSE(move_to_input_desktop(&name, open_nothing));
    // On failure the old name must not survive, or a caller would take "stale" for the current
    // desktop.
    EXPECT_EQ(name, "");
    EXPECT_EQ(thread_desktop(), "Default");
  });
}

TEST(Desktop, ThreadWithAWindowCannotMove) {
  HDESK stand_in = CreateDesktopW(kStandInName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(stand_in, nullptr);
  kvtest::LogCapture log;
  on_fresh_thread([] {
    // A message-only window is never visible but still ties the thread to its desktop.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    move_to_test_desktop();
    EXPECT_EQ(thread_desktop(), "Default");
    std::string name;
    EXPECT_FALSE(move_to_input_desktop(&name, open_stand_in_desktop));
    // Only the thread that created a window can destroy it, so this happens inside the body.
    DestroyWindow(window);
  });
  // One warning for each refused move: first to the test desktop, then to the second desktop.
  EXPECT_EQ(log.count("[WRN] Desktop.cpp"), 2u) << log.text();
  CloseDesktop(stand_in);
}
