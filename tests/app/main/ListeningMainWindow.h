// The real main window for the pages' end-to-end tests: in a profile and a
// preference root of the test's own, with the server API fixture, LAN
// discovery silent, the relay off, and its host listening on loopback with a
// temporary code. Its host, and the host programs started meanwhile, capture
// one small display (the screen's top-left corner) unless a test that looks
// at the picture resets `smallScreen` first. Destroying it closes the window
// and drops the quit message the window leaves behind.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/main/MainWindow.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"
#include "support/ApiServer.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/QuietTaskTable.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {

class ListeningMainWindow {
 public:
  ListeningMainWindow()
      : api_env_(L"KELVARON_API", kelvaron::utf8_to_wide(api.base())), lan_(L"KELVARON_LAN_SILENT", L"1") {}
  ~ListeningMainWindow() {
    window.reset();
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  // Opens the window and waits until its host listens with a password.
  bool open() {
    if (!write_file(profile / L"settings.json", nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}}.dump())) {
      return false;
    }
    kelvaron::pref_set_bool("host/listen", true);
    use_ui_dispatcher();
    window = std::make_unique<kelvaron::MainWindow>(launch);
    kelvaron::MainWindow& w = *window;
    return w.Open() && pump_ui_until(
                           [&] {
                             return !w.widgets().remotePage->password.empty() && w.hostSide().engine() &&
                                    w.hostSide().engine()->listening_port() != 0;
                           },
                           60000);
  }

  kelvaron::LaunchOptions launch;  // set before open
  std::optional<EnvOverride> smallScreen{std::in_place, L"KELVARON_FAKE_DISPLAYS", L"small"};
  ProfileScope profile;
  PrefRootScope prefs;
  ApiServer api;
  std::unique_ptr<kelvaron::MainWindow> window;

 private:
  EnvOverride api_env_;
  EnvOverride lan_;
  QuietTaskTable tasks_;
};

}  // namespace kvtest
