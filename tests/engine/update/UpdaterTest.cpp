/*
 * Runs an Updater against a scripted local server and checks the signals it emits, the file it
 * stores and the command line it hands to that file. The fixture publishes an executable as the
 * payload, signs offers for it, and turns signals and requested delays into lists that the tests
 * wait on while pumping the UI loop. A test scripts the server's answers first, then connects its
 * handlers, then starts the updater. Before a repeated check it also waits for the next delay to
 * be recorded, because the last event can arrive while the previous check is still busy.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/api/UpdateClient.h"
#include "core/base/Base64.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/signal/PollDelay.h"
#include "engine/update/Updater.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

const std::string kUpdateRoute = "GET /api/v1/update";

// The updater on real UiTimers of the test's UI thread; its 30 s and 6 h
// delays are recorded and shortened. The offered "update" is the
// record_args fixture, which writes its command line to a file.
class UpdaterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs and resets the key and the
  // delay hook.
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    ASSERT_TRUE(server_.ok()) << server_.error();
    set_release_key_for_tests(kvtest::update_key_hex());
    // Must be in place before an Updater starts, since start asks for the first delay. With soon_
    // set that delay becomes 10 ms; each other request becomes 3600000 ms, one hour.
    set_poll_delay_for_tests([this](uint32_t ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(ms);
      // The first check comes at once where a test waits for it; the next
      // one never comes within a test.
      return ms == kUpdateFirstCheckMs && soon_ ? 10u : 3600000u;
    });
    // The bytes travel to the server inside JSON, hence Base64. The digest the server returns for
    // them is the one that valid offers carry.
    const std::string exe = kvtest::read_file(kvtest::exe_dir() + L"\\record_args.exe");
    ASSERT_FALSE(exe.empty());
    std::string b64;
    ASSERT_TRUE(base64_encode(exe, &b64));
    payload_ = server_.payload({{"name", "v2"}, {"data_b64", b64}});
    ASSERT_TRUE(payload_.contains("sha256")) << payload_.dump();
  }
  void TearDown() override {
    set_release_key_for_tests("");
    // The hook captures this fixture, so it has to be gone before the fixture is destroyed.
    set_poll_delay_for_tests(nullptr);
  }

  // The signature is made over the same version, digest and empty min_version that the body
  // carries, for the channel "stable"; changing one side alone breaks the match. Path and digest
  // are separate, so a test can offer a digest that the served bytes do not have.
  json offer(const std::string& version, const std::string& sha256, const std::string& path = "/download/v2") {
    return {{"update", true}, {"version", version}, {"url", server_.base() + path}, {"sha256", sha256},
            {"notes", "Notes\nline"}, {"min_version", ""},
            {"signature", kvtest::sign_update("stable", version, sha256, "")}};
  }
  // Signals become strings in one list, so a single comparison covers their order and arguments.
  // Notes that arrive altered add " bad-notes", which makes the expected "offered 2.0" fail.
  // Progress has its own list because the number of its values is not fixed.
  void connect(Updater& updater) {
    connections_.push_back(updater.up_to_date.connect([this] { events_.push_back("up_to_date"); }));
    connections_.push_back(updater.offered.connect([this](std::wstring v, std::wstring notes, bool required) {
      events_.push_back("offered " + wide_to_utf8(v) + (required ? " required" : "") +
                        (notes == L"Notes\nline" ? "" : " bad-notes"));
    }));
    connections_.push_back(updater.progress.connect([this](int percent) { progress_.push_back(percent); }));
    connections_.push_back(
        updater.downloaded.connect([this](std::wstring v) { events_.push_back("downloaded " + wide_to_utf8(v)); }));
    connections_.push_back(
        updater.failed.connect([this](std::wstring why) { events_.push_back("failed " + wide_to_utf8(why)); }));
  }
  // n is the total since the fixture was made, not the number of new events: a second check that
  // yields two events is awaited with 4.
  bool wait_events(size_t n) {
    return kvtest::pump_ui_until([&] { return events_.size() >= n; });
  }
  size_t downloads() { return server_.requests("GET /download/v2").size(); }
  // Each finished check arms the next one once busy is clear: after `n` of
  // them a new check_now starts a check.
  bool wait_rearms(size_t n) {
    // The delay requested by start counts too, so after one finished check the value to wait for
    // is 2, and after two checks it is 3.
    return kvtest::pump_ui_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return delays_.size() >= n;
    });
  }

  // Started with its first check far away: the test calls check_now.
  void start_idle(Updater& updater) {
    // Has to precede start, because the hook reads soon_ at the moment the first delay is
    // requested.
    soon_ = false;
    updater.start(server_.base(), "stable");
  }

  bool soon_ = true;
  kvtest::ApiServer server_;
  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
  kvtest::TempDir temp_;
  json payload_;
  // Goes with delays_, which the delay hook appends to; events_ and progress_ are used without it.
  std::mutex mutex_;
  std::vector<uint32_t> delays_;
  std::vector<Connection> connections_;
  std::vector<std::string> events_;
  std::vector<int> progress_;
};

// Waits for the fixture's record and for the fixture to let go of its file.
std::string wait_record(const std::wstring& record, const std::wstring& exe) {
  // An existing but empty record counts as not yet written. Each loop gives up after 1500 sleeps
  // of 20 ms, about 30 s; a record that never came is returned as an empty string, which fails the
  // caller's comparison.
  std::string line;
  for (int i = 0; i < 1500 && line.empty(); ++i) {
    if (kvtest::file_exists(record)) line = kvtest::read_file(record);
    if (line.empty()) Sleep(20);
  }
  for (int i = 0; i < 1500; ++i) {
    // Share mode 0 asks for exclusive access, which is refused while the file is still in use
    // elsewhere. Success therefore means that the caller can start, replace or delete it.
    HANDLE h = CreateFileW(exe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      break;
    }
    Sleep(20);
  }
  return line;
}

TEST_F(UpdaterTest, DownloadsTheOfferAndHandsOverToIt) {
  server_.script(kUpdateRoute, json{{"body", offer("2.0", payload_["sha256"])}});
  Updater updater;
  connect(updater);
  EXPECT_FALSE(updater.install(L"--tray")) << "nothing downloaded yet";
  // The blanks around the address and the empty channel are deliberate: the check must still reach
  // the server and accept an offer signed for "stable".
  updater.start(" " + server_.base() + "\t", "");
  ASSERT_TRUE(wait_events(2)) << log_.text();
  EXPECT_EQ(events_, (std::vector<std::string>{"offered 2.0", "downloaded 2.0"}));
  EXPECT_TRUE(updater.ready());
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), 100);
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1], progress_[i]) << "each value once";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_GE(delays_.size(), 1u);
    EXPECT_EQ(delays_[0], kUpdateFirstCheckMs);
  }
  // The next delay is requested only after the check has ended, which can be later than the
  // "downloaded" event, so it needs its own wait.
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_.size() >= 2;
  }));
  EXPECT_EQ(delays_[1], kUpdateNextCheckMs);
  EXPECT_EQ(log_.count("update: 2.0 available (optional)"), 1u);
  EXPECT_EQ(log_.count("update: 2.0 downloaded and verified"), 1u);

  const std::wstring download = profile_ / L"update\\Kelvaron-2.0.exe";
  const std::wstring record = temp_ / L"args.txt";
  // The child process inherits this variable and learns from it where to write, so it must be set
  // before install.
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string prefix =
      "\"" + wide_to_utf8(download) + "\" --apply-update \"" + wide_to_utf8(module_path()) + "\" " + pid;
  ASSERT_TRUE(updater.install(L"--tray"));
  EXPECT_EQ(wait_record(record, download), prefix + " --tray");
  EXPECT_EQ(log_.count("update: handed over to " + wide_to_utf8(download)), 1u);

  // Without this, wait_record would return the line left by the previous launch.
  ASSERT_TRUE(DeleteFileW(record.c_str()));
  ASSERT_TRUE(updater.install(L""));
  EXPECT_EQ(wait_record(record, download), prefix) << "no arguments: nothing after the process id";

  // Arguments from a link or the command pipe arrive one by one, run modes dropped.
  ASSERT_TRUE(DeleteFileW(record.c_str()));
  // Only the switches --apply-update, --setup and --wake vanish; the words after them, x and 1,
  // stay as plain arguments. The rest is quoted anew: the backslash that ends the folder is
  // doubled so that it cannot escape the closing quote, and a"b comes back in quotes with its
  // inner quote escaped.
  ASSERT_TRUE(
      updater.install(L"--connect \"123 456 789\" --apply-update x --setup --wake 1 \"C:\\dir with\\\\\" a\\\"b"));
  EXPECT_EQ(wait_record(record, download),
            prefix + " --connect \"123 456 789\" x 1 \"C:\\dir with\\\\\" \"a\\\"b\"");
}

TEST_F(UpdaterTest, ChangedFileIsDeletedInsteadOfStarted) {
  server_.script(kUpdateRoute, json{{"body", offer("2.0", payload_["sha256"])}});
  Updater updater;
  connect(updater);
  start_idle(updater);
  ASSERT_TRUE(updater.check_now());
  ASSERT_TRUE(wait_events(2));
  ASSERT_TRUE(updater.ready());
  const std::wstring download = profile_ / L"update\\Kelvaron-2.0.exe";
  // The file matched its digest when it was downloaded, so only a second comparison at install
  // time can notice this change.
  ASSERT_TRUE(kvtest::write_file(download, "tampered"));
  EXPECT_FALSE(updater.install(L"--tray"));
  EXPECT_FALSE(kvtest::file_exists(download));
  EXPECT_FALSE(updater.ready());
  EXPECT_EQ(log_.count("update: downloaded file no longer matches its digest, refusing to install"), 1u);
}

TEST_F(UpdaterTest, SameOfferIsNotFetchedTwiceButAReissuedBuildIs) {
  const json other = server_.payload({{"name", "v2b"}, {"size", 5000}});
  // Each check consumes one answer. The third keeps version 2.0, and with it the file name, but
  // carries another digest and path.
  server_.script(kUpdateRoute, json::array({{{"body", offer("2.0", payload_["sha256"])}},
                                            {{"body", offer("2.0", payload_["sha256"])}},
                                            {{"body", offer("2.0", other["sha256"], "/download/v2b")}}}));
  Updater updater;
  connect(updater);
  start_idle(updater);
  ASSERT_TRUE(updater.check_now());
  ASSERT_TRUE(wait_events(2));
  ASSERT_TRUE(wait_rearms(2));
  ASSERT_TRUE(updater.check_now());
  // The repeated offer still yields both events, although the second one comes without a new
  // request.
  ASSERT_TRUE(wait_events(4));
  ASSERT_TRUE(wait_rearms(3));
  EXPECT_EQ(events_[2], "offered 2.0");
  EXPECT_EQ(events_[3], "downloaded 2.0");
  EXPECT_EQ(downloads(), 1u) << "the same version and digest are ready already";

  ASSERT_TRUE(updater.check_now());
  ASSERT_TRUE(wait_events(6));
  EXPECT_EQ(events_[5], "downloaded 2.0");
  EXPECT_EQ(server_.requests("GET /download/v2b").size(), 1u) << "a new digest is a new file";
  EXPECT_TRUE(file_matches_sha256(profile_ / L"update\\Kelvaron-2.0.exe", other["sha256"]));
}

TEST_F(UpdaterTest, FailuresAreReported) {
  server_.script(kUpdateRoute, json::array({{{"status", 503}},
                                            {{"status", 400}},
                                            {{"body", {{"update", false}}}},
                                            {{"body", offer("3.0", std::string(64, 'c'))}}}));
  Updater updater;
  connect(updater);
  start_idle(updater);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(updater.check_now());
    ASSERT_TRUE(wait_events(n));
    // Failed checks and "up to date" arm the next check as well, so the count grows by one per
    // round.
    ASSERT_TRUE(wait_rearms(n + 1));
  }
  ASSERT_TRUE(updater.check_now());
  ASSERT_TRUE(wait_events(5));
  EXPECT_EQ(events_, (std::vector<std::string>{"failed unreachable", "failed rejected", "up_to_date", "offered 3.0",
                                               "failed download"}));
  EXPECT_FALSE(updater.ready());
  EXPECT_EQ(log_.count("update: server unreachable, will retry later"), 1u);
  EXPECT_EQ(log_.count("update: check rejected"), 1u);
  EXPECT_EQ(log_.count("update: already on the latest version"), 1u);

  Updater idle;
  // Nothing is left of this address after trimming, so there is no server to ask and check_now
  // declines.
  idle.start(" \r\n", "");
  EXPECT_FALSE(idle.check_now());
}

TEST_F(UpdaterTest, DestroyedDuringADownloadReportsNothing) {
  // This payload only supplies a digest; the script on its route answers instead, after 3000 ms.
  const json slow = server_.payload({{"name", "slow"}, {"size", 1000}});
  server_.script(kUpdateRoute, json{{"body", offer("2.0", slow["sha256"], "/download/slow")}});
  server_.script("GET /download/slow", json{{"delay_ms", 3000}, {"body", "late"}});
  {
    Updater updater;
    connect(updater);
    start_idle(updater);
    ASSERT_TRUE(updater.check_now());
    // Ensures that the download is in flight when the scope ends and destroys the updater.
    ASSERT_TRUE(server_.wait_requests("GET /download/slow", 1));
  }
  ASSERT_TRUE(kvtest::drain_ui());
  // Passes with no event as well: the offer may or may not have been delivered before the updater
  // went.
  for (const std::string& event : events_) EXPECT_EQ(event, "offered 2.0");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(delays_.size(), 1u) << "a cancelled check arms nothing after the first delay";
}

}  // namespace
