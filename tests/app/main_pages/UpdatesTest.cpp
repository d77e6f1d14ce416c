// The main window's update status, toasts and install prompt against the
// update route of the server API fixture, with a manifest signed by the test
// key and the record_args fixture as the download.
#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/main_pages/PagesTesting.h"
#include "app/pages/SettingsPage.h"
#include "core/api/UpdateClient.h"
#include "core/base/Base64.h"
#include "core/base/Text.h"
#include "core/signal/PollDelay.h"
#include "engine/update/Updater.h"

namespace {

using nlohmann::json;

const std::string kUpdateRoute = "GET /api/v1/update";

class UpdatesTest : public kvtest::PagesTest {
 protected:
  void beforeOpen() override {
    kelvaron::set_release_key_for_tests(kvtest::update_key_hex());
    // The updater's own timers never fire within a test: checks are asked for.
    kelvaron::set_poll_delay_for_tests([](uint32_t) { return 3600000u; });
    const std::string exe = kvtest::read_file(kvtest::exe_dir() + L"\\record_args.exe");
    ASSERT_FALSE(exe.empty());
    std::string b64;
    ASSERT_TRUE(kelvaron::base64_encode(exe, &b64));
    payload = main.api.payload({{"name", "v2"}, {"data_b64", b64}});
    ASSERT_TRUE(payload.contains("sha256")) << payload.dump();
    // Options a relaunch must not carry (a connect target's own are tested below).
    main.launch.profile = L"p";
    main.launch.files = true;
    main.launch.view_only = true;
  }
  void TearDown() override {
    PagesTest::TearDown();
    kelvaron::set_release_key_for_tests("");
    kelvaron::set_poll_delay_for_tests(nullptr);
  }

  json offer(const std::string& notes, const std::string& minVersion = "") {
    const std::string sha = payload["sha256"];
    return {{"update", true},         {"version", "2.0.0"},  {"url", main.api.base() + "/download/v2"},
            {"sha256", sha},          {"notes", notes},      {"min_version", minVersion},
            {"signature", kvtest::sign_update("stable", "2.0.0", sha, minVersion)}};
  }
  // Asks for a check as the settings page's button does and waits for the state.
  bool checkUntil(int32_t state) {
    w().widgets().settingsPage->onCheckUpdate();
    return kvtest::pump_ui_until([&] { return w().updates().updateStatus().state == state; }, kvtest::kSlowMs);
  }

  json payload;
  kvtest::TempDir temp;
};

TEST_F(UpdatesTest, ReadyWhileServedAsksOnceTheSessionIsOver) {
  std::unique_ptr<kvtest::Controller> c = serve(1, "ctl");
  ASSERT_NE(c, nullptr);
  // The window counts a live session only once its host serves, a little
  // after the answer that lets the controller in.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  main.api.script(kUpdateRoute, json{{"body", offer("Notes\nline")}});
  ASSERT_TRUE(checkUntil(kelvaron::kUpdateReady));
  EXPECT_EQ(w().widgets().settingsPage->updateStatus.state, kelvaron::kUpdateReady);
  EXPECT_EQ(w().updates().updateStatus().notes, L"Notes\nline");
  EXPECT_TRUE(toasted(L"新版本 2.0.0 已就绪，会话结束后提示更新"));
  EXPECT_EQ(w().updates().updatePrompt(), nullptr);
  EXPECT_TRUE(w().updates().updatePromptDeferred());
  // A second ready signal during the same busy time toasts nothing more.
  w().updates().updater()->downloaded.notify(L"2.0.0");
  EXPECT_EQ(log.count("update: 2.0.0 is ready, asking once the live sessions are over"), 2u);

  // "unreachable" while the download waits leaves it ready.
  main.api.script(kUpdateRoute, json{{"status", 503}}, true);
  w().widgets().settingsPage->onCheckUpdate();
  ASSERT_TRUE(logged("update: unreachable"));
  EXPECT_EQ(w().updates().updateStatus().state, kelvaron::kUpdateReady);

  ASSERT_TRUE(w().hostSide().guestPanelAction(-1, false, false));  // the person here disconnects everyone
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().updatePrompt() != nullptr; }, kvtest::kSlowMs));
  EXPECT_FALSE(w().updates().updatePromptDeferred());
  EXPECT_EQ(w().updates().updatePrompt()->spec.cancelText, L"稍后");
}

TEST_F(UpdatesTest, ARequiredUpdateCannotBePutOffAndItsNotesAreCut) {
  // Notes this long never pass the update client's reply limit: the offer
  // reaches the window as the updater's signal would hand it over.
  std::wstring notes = L"first\x01\x1b line";
  for (int i = 0; i < 10000; ++i) notes += L"\nline " + std::to_wstring(i);
  w().updates().updater()->offered.notify(L"2.0.0", notes, true);
  EXPECT_EQ(w().updates().updateStatus().state, kelvaron::kUpdateDownloading);
  EXPECT_TRUE(toasted(L"发现新版本 2.0.0，正在下载"));
  EXPECT_LE(std::count(w().updates().updateStatus().notes.begin(), w().updates().updateStatus().notes.end(), L'\n'), 39);
  w().appCommand(L"update-prompt");  // forced: no verified download needed
  ASSERT_NE(w().updates().updatePrompt(), nullptr);
  kelvaron::DialogWindow& prompt = *w().updates().updatePrompt();
  EXPECT_TRUE(prompt.spec.cancelText.empty());
  EXPECT_EQ(prompt.secondaryButton, nullptr);
  EXPECT_EQ(prompt.spec.message, L"此版本为必需更新，旧版本将无法连接");
  EXPECT_EQ(prompt.spec.detailLabel, L"更新说明");
  EXPECT_LE(std::count(prompt.spec.detailText.begin(), prompt.spec.detailText.end(), L'\n'), 7);
  EXPECT_LE(prompt.spec.detailText.size(), 361u);
  EXPECT_EQ(prompt.spec.okDelayMs, 1200);
  ASSERT_NE(prompt.primaryButton, nullptr);
  EXPECT_FALSE(prompt.primaryButton->enabled);
}

TEST_F(UpdatesTest, AcceptingHandsOverWithoutAnythingThatConnectsAgain) {
  const std::wstring record = temp / L"args.txt";
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  main.api.script(kUpdateRoute, json{{"body", offer("")}});
  ASSERT_TRUE(checkUntil(kelvaron::kUpdateReady));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().updatePrompt() != nullptr; }, kvtest::kSlowMs));
  EXPECT_TRUE(w().updates().updatePrompt()->spec.detailLabel.empty()) << "no notes, no heading";
  w().updates().updatePrompt()->spec.onResult(true, false);
  EXPECT_TRUE(w().quitting());
  std::string line;
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] {
        line = kvtest::file_exists(record) ? kvtest::read_file(record) : "";
        return !line.empty();
      },
      kvtest::kSlowMs));
  EXPECT_NE(line.find("--apply-update"), std::string::npos) << line;
  EXPECT_NE(line.find("--profile p"), std::string::npos) << line;
  for (const char* dropped : {"--connect", "--files", "--from-link", "--view-only", "--wait-pid"}) {
    EXPECT_EQ(line.find(dropped), std::string::npos) << dropped << " in " << line;
  }
}

// The settings page's about tab follows the window's updater: checking,
// up to date, the download with its percentages, ready with "立即更新"
// (which asks at once), and a failed check.
TEST_F(UpdatesTest, TheAboutTabFollowsTheUpdater) {
  kelvaron::SettingsPage& page = *w().widgets().settingsPage;
  kelvaron::ActionButton& button = *page.updateButton;
  const auto shown = [&] { return page.updateStatusView->text; };

  ASSERT_TRUE(checkUntil(kelvaron::kUpdateUpToDate));
  EXPECT_EQ(shown(), L"已是最新版本（1.0.0）");
  EXPECT_TRUE(button.enabled);
  EXPECT_FALSE(page.notesView->visible);

  // What the page showed right after each of the download's percentages
  // reached the window (its slot runs first).
  struct Seen {
    int percent;
    std::wstring text;
    bool enabled;
  };
  std::vector<Seen> seen;
  kelvaron::Connection watch = w().updates().updater()->progress.connect(
      [&](int percent) { seen.push_back({percent, shown(), button.enabled}); });
  main.api.script(kUpdateRoute, json{{"body", offer("Fixes\nmore")}});
  w().widgets().settingsPage->onCheckUpdate();
  EXPECT_EQ(shown(), L"正在检查更新…");
  EXPECT_FALSE(button.enabled);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().updateStatus().state == kelvaron::kUpdateReady; },
                                    kvtest::kSlowMs));
  watch.disconnect();
  EXPECT_TRUE(toasted(L"发现新版本 2.0.0，正在下载"));
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) {
    EXPECT_EQ(s.text, L"发现新版本 2.0.0，正在后台下载 " + std::to_wstring(s.percent) + L"%…");
    EXPECT_FALSE(s.enabled) << s.percent;
  }
  EXPECT_EQ(shown(), L"新版本 2.0.0 已就绪，重启后生效");
  EXPECT_EQ(button.text, L"立即更新");
  EXPECT_EQ(button.leadingIcon, kelvaron::Icon::Download);
  EXPECT_TRUE(button.enabled);
  EXPECT_EQ(page.notesHeading->text, L"2.0.0 的更新说明");
  EXPECT_EQ(page.notesView->text, L"Fixes\nmore");

  // Ready with nobody served: the window asked at once; closed unanswered,
  // the button asks again.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().updatePrompt() != nullptr; }, kvtest::kSlowMs));
  w().updates().updatePrompt()->close();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().updatePrompt() == nullptr; }, kvtest::kSlowMs));
  ASSERT_TRUE(button.onClick);
  button.onClick();
  EXPECT_NE(w().updates().updatePrompt(), nullptr);
  EXPECT_EQ(log.count("update: asking to install 2.0.0 (optional, notes: 10 chars)"), 2u);
}

TEST_F(UpdatesTest, AFailedCheckSaysWhyOnTheAboutTab) {
  main.api.script(kUpdateRoute, json{{"status", 503}}, true);
  ASSERT_TRUE(checkUntil(kelvaron::kUpdateFailed));
  EXPECT_EQ(w().widgets().settingsPage->updateStatusView->text, L"无法连接服务器，请检查网络");
  EXPECT_EQ(w().widgets().settingsPage->updateButton->text, L"检查更新");
  EXPECT_TRUE(w().widgets().settingsPage->updateButton->enabled);
}

TEST(RelaunchArguments, KeepTheProfileAndDropTheConnect) {
  kelvaron::LaunchOptions o;
  o.profile = L"two words";
  o.connect = L"123456789";
  o.code = L"secret";
  o.view_only = o.files = o.from_link = o.tray = true;
  EXPECT_EQ(kelvaron::relaunchArguments(o), L"--profile \"two words\" --tray");
}

}  // namespace
