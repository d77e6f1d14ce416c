// The real main window with several people at this computer: its host
// listens on loopback, scripted controllers (link_peer.exe, each its own
// process and identity key) dial it, and the test lets them in through the
// window's own request queue as the person here would.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/kit/TextView.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "core/base/ProcessFlags.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

namespace kvtest {

constexpr uint32_t kControl = 6;
constexpr uint32_t kChatType = 20;
constexpr uint32_t kEndSessionKind = 15;
constexpr uint32_t kGuestStateKind = 49;
constexpr uint32_t kFeaturesKind = 37;
constexpr uint32_t kReverseAnswerKind = 43;

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::set_chat_flasher_for_tests([this](HWND window, DWORD) { flashed.push_back(window); });
    // The host engines' clock runs as the system's, plus what a test moves it on.
    kelvaron::set_host_system_for_tests([this] {
      kelvaron::HostSystem system = kelvaron::default_host_system();
      system.clock = [this, real = system.clock] { return real() + clockAhead.load(); };
      return system;
    });
    beforeOpen();
    ASSERT_TRUE(main.open());
    ASSERT_TRUE(write_file(main.profile / L"settings.json",
                           nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}, {"perms", 0x7F}}.dump()));
    main.window->hostSide().engine()->reload_settings();
  }
  void TearDown() override {
    main.window.reset();
    kelvaron::set_chat_flasher_for_tests(nullptr);
    kelvaron::set_host_system_for_tests(nullptr);
    // A test whose window quit (an update's hand-over) leaves the process's
    // quitting flag set, under which every later stop detaches its threads.
    kelvaron::app_quitting = false;
  }

  // What a test sets up before the window opens.
  virtual void beforeOpen() {}

  kelvaron::MainWindow& w() { return *main.window; }
  uint16_t port() { return w().hostSide().engine()->listening_port(); }
  std::wstring key(int n) { return main.profile.dir() + L"\\controller" + std::to_wstring(n) + L".key"; }

  // Lets in the first request that waits, as a local "allow" would: the
  // engine takes the answer and the window drops its question.
  bool admit_next() {
    kelvaron::HostEngine* engine = nullptr;
    std::wstring id;
    const bool asked = pump_ui_until(
        [&] {
          for (const kelvaron::HostSide::PendingAuth& p : w().hostSide().pendingAuths()) {
            kelvaron::HostEngine* e = w().hostSide().liveEngine(p.engine);
            if (e && e->state() == kelvaron::kHostAsking) {
              engine = e;
              id = p.request.fingerprint;
              return true;
            }
          }
          return false;
        },
        kSlowMs);
    if (!asked) return false;
    engine->answer_auth(true, id, 0x7F);
    w().hostSide().showNextAuth(engine);
    return true;
  }
  // Waits, pumping the window's messages, until the log holds `needle` `n` times.
  bool logged(const std::string& needle, size_t n = 1, DWORD timeout_ms = kSlowMs) {
    return pump_ui_until([&] { return log.count(needle) >= n; }, timeout_ms);
  }
  // A controller connected with its own key and let in.
  std::unique_ptr<Controller> serve(int n, const std::string& name, uint32_t resume = 0) {
    auto c = std::make_unique<Controller>();
    if (!c->connect(port(), "", "", key(n)) || !c->hello(0x8, name, resume) || !admit_next()) return nullptr;
    return c;
  }
  // The first controller "甲" and a guest "乙", both served.
  void serve_two(std::unique_ptr<Controller>& first, std::unique_ptr<Controller>& second) {
    first = serve(0, "甲");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(pump_ui_until([&] { return primaryServing(); }, kSlowMs));
    second = serve(1, "乙");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(pump_ui_until([&] { return servingGuests() == 1; }, kSlowMs));
  }
  int servingGuests() {
    return static_cast<int>(std::count_if(w().hostSide().guestSessions().begin(), w().hostSide().guestSessions().end(),
                                          [](const auto& g) { return g->serving; }));
  }
  bool primaryServing() { return w().hostSide().engine()->state() == kelvaron::kHostServing; }
  std::wstring panelNote() { return w().hostSide().panel()->noteText ? w().hostSide().panel()->noteText->text : std::wstring(); }
  // The last GuestState a controller heard says `value`.
  static bool heard_guest_state(Controller& c, uint32_t value) {
    return !c.process
                .wait_event([&](const nlohmann::json& e) { return control_is(e, kGuestStateKind, value); }, kSlowMs)
                .empty();
  }

  // The screen point at the centre of a widget of a window, after the layout settled.
  static POINT centre(ui::Window& window, const ui::Widget* widget) {
    pump();
    const ui::Rect r = widget->AbsoluteRect();
    POINT p{static_cast<LONG>((r.left + r.right) / 2 * window.scale),
            static_cast<LONG>((r.top + r.bottom) / 2 * window.scale)};
    ClientToScreen(window.hwnd, &p);
    return p;
  }

  LogCapture log;
  std::vector<HWND> flashed;
  // How far the host engines' clock is ahead of the system's.
  std::atomic<int64_t> clockAhead{0};
  ListeningMainWindow main;
};

}  // namespace kvtest
