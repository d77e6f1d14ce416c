// The toolkit tests' side of the gallery fixture (ui_gallery.exe), which saves
// pages of controls as PNG files for a reviewer into the build's gallery
// folder.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/UiCanvas.h"

namespace kvtest {

// Where the gallery saves its pages: beside the folder of the test programs.
std::wstring gallery_folder();

// Runs "ui_gallery.exe MODE <gallery_folder()>" and checks that it ended, with
// exit code 0, within timeout_ms (a gtest failure otherwise; fatal when it did
// not end).
void run_gallery(const wchar_t* mode, DWORD timeout_ms);

// A gallery mode and the test of the running suite that checks its pages.
struct GalleryMode {
  const char* test;
  const wchar_t* mode;
  DWORD timeout_ms;
};

// Runs one "ui_gallery.exe MODE,MODE,... <gallery_folder()>" for the modes
// whose tests this run selects in the running suite (call it from
// SetUpTestSuite), with their time-outs added: one process start and one
// drawing device instead of one per test. Its exit code, or none when it did
// not start or end in time.
std::optional<DWORD> run_gallery_for_suite(const std::vector<GalleryMode>& modes);

// A suite whose tests each check the pages of one gallery mode, all drawn by
// one gallery run as the suite starts; Suite::modes() names them. Each test
// fails when that run did not end with exit code 0.
template <typename Suite>
class GalleryRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { exit_code() = run_gallery_for_suite(Suite::modes()); }
  void SetUp() override {
    ASSERT_TRUE(exit_code().has_value());
    EXPECT_EQ(*exit_code(), 0u);
  }

 private:
  static std::optional<DWORD>& exit_code() {
    static std::optional<DWORD> code;
    return code;
  }
};

// Checks the pages "<kind>-<theme>-<dpi>.png" of each kind in the dark and the
// light theme at this prefix's DPI: each decodes and its top-left pixel is the
// theme's border colour; `more` checks each decoded page further.
void expect_themed_pages(std::initializer_list<const wchar_t*> kinds,
                         const std::function<void(const Pixels&)>& more = {});

// Saves the screen's pixels inside `rect` as gallery_folder()\name (a gtest
// failure when it cannot): a presented picture is on the screen only, never
// in a window's snapshot.
void save_screen_shot(const RECT& rect, const std::wstring& name);

}  // namespace kvtest
