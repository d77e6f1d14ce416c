// The service updater's state machine on the ticks' own clock, with hooks
// that answer as each case needs and a worker that runs inside the tick.
#include "app/shell/ServiceUpdate.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/Base64.h"
#include "core/base/Hash.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// Drives the updater from check through download and waiting to hand-over by passing chosen times
// to tick. The first tick only starts the two-minute delay, so the tests tick once at kStart
// before the one that checks. With the fake hooks the work is done inside that tick and its result
// shows at once; with the product hooks it runs on a worker thread, and settle repeats the tick
// until the result is in. Expected times are offsets from kStart, whose own value does not matter.
constexpr int64_t kStart = 5000000;

// The lambdas hold a pointer to this object and read its fields when called, so a test can change
// an answer between ticks. The fake must outlive the updater, which is why each test declares it
// first.
struct FakeHooks {
  UpdateCheck outcome = UpdateCheck::ok;
  bool available = false;
  bool download_ok = true;
  bool busy = false;
  bool launch_ok = true;
  std::vector<int64_t>* checks = nullptr;
  int64_t* now = nullptr;
  int launches = 0;

  ServiceUpdateHooks hooks() {
    ServiceUpdateHooks h;
    h.check = [this](UpdateInfo* info) {
      // Setting checks requires setting now as well, since the time is read through that pointer.
      if (checks) checks->push_back(*now);
      info->available = available;
      info->version = "1.0.1";
      return outcome;
    };
    h.download = [this](const UpdateInfo&, std::wstring* path) {
      *path = L"C:\\update\\Kelvaron-1.0.1.exe";
      return download_ok;
    };
    h.busy = [this] { return busy; };
    h.launch = [this](const std::wstring&, const UpdateInfo&) {
      ++launches;
      return launch_ok;
    };
    // Running the work before spawn returns leaves no thread to wait for and nothing for cancel to
    // interrupt.
    h.spawn = [](std::function<void()> work) { work(); };
    h.cancel = [] {};
    return h;
  }
};

TEST(ServiceUpdater, ChecksTwoMinutesAfterStartThenEveryHalfHourWhileUnreachableThenEverySixHours) {
  int64_t now = kStart;
  std::vector<int64_t> checks;
  FakeHooks fake;
  fake.checks = &checks;
  fake.now = &now;
  fake.outcome = UpdateCheck::unreachable;
  ServiceUpdater updater(fake.hooks());
  // The clock is captured by reference and stops one step past end, so the next call continues
  // without repeating a tick. The intervals are multiples of the 5000 ms step (120000 is 24 steps,
  // 1800000 is 360), so checks fall on exact times.
  const auto run_until = [&](int64_t end) {
    for (; now <= end; now += 5000) updater.tick(now);
  };
  run_until(kStart + 120000 + 2 * 1800000);
  EXPECT_EQ(checks, (std::vector<int64_t>{kStart + 120000, kStart + 120000 + 1800000, kStart + 120000 + 2 * 1800000}));
  fake.outcome = UpdateCheck::ok;  // answered: no newer version
  // The third check was still unreachable, so the fourth comes half an hour after it, at kStart +
  // 5520000. Only its answer switches the interval to six hours.
  const int64_t answered = kStart + 120000 + 3 * 1800000;
  run_until(answered + 21600000);
  EXPECT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[3], answered);
  EXPECT_EQ(checks[4], answered + 21600000);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Idle);
  EXPECT_EQ(fake.launches, 0);
}

TEST(ServiceUpdater, AReadyVersionWaitsWhileBusyAndGoesAfterADay) {
  kvtest::LogCapture log;
  FakeHooks fake;
  fake.available = true;
  fake.busy = true;
  ServiceUpdater updater(fake.hooks());
  updater.tick(kStart);
  updater.tick(kStart + 120000);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Ready);
  EXPECT_EQ(log.count("service update: version 1.0.1 is downloaded and verified, waiting for an idle moment"), 1u);
  // The day counts from the tick that made the version ready, not from the start. One millisecond
  // short of it, the busy hook still holds the launch back.
  updater.tick(kStart + 120000 + 86400000 - 1);
  EXPECT_EQ(fake.launches, 0);
  updater.tick(kStart + 120000 + 86400000);
  EXPECT_EQ(fake.launches, 1);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::HandedOver);
  EXPECT_EQ(log.count("service update: still in use after a day, updating anyway"), 1u);
  EXPECT_EQ(log.count("service update: handing over to version 1.0.1"), 1u);
  // More than a day after the hand-over, another tick neither checks nor launches again:
  // HandedOver is final once the launch succeeded.
  updater.tick(kStart + 200000000);
  EXPECT_EQ(fake.launches, 1);
}

TEST(ServiceUpdater, FailedDownloadsAndHandOversComeBackAfterHalfAnHour) {
  kvtest::LogCapture log;
  FakeHooks fake;
  fake.available = true;
  fake.download_ok = false;
  ServiceUpdater updater(fake.hooks());
  updater.tick(kStart);
  updater.tick(kStart + 120000);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Idle);
  // The server did answer, but a failed download uses the half-hour retry rather than the six-hour
  // interval, counted from the tick that failed.
  EXPECT_EQ(updater.next_check_ms(), kStart + 120000 + 1800000);
  fake.download_ok = true;
  fake.launch_ok = false;
  updater.tick(kStart + 120000 + 1800000);  // ready and not busy: handed over at once, which fails
  EXPECT_EQ(fake.launches, 1);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Idle);
  EXPECT_EQ(updater.next_check_ms(), kStart + 120000 + 2 * 1800000);
  EXPECT_EQ(log.count("service update: could not start the new version, will try again later"), 1u);
}

TEST(ServiceUpdateHooks, OnlyTheDefaultProfilesBusyMarkerHoldsTheUpdateBack) {
  EXPECT_EQ(service_busy_event(L""), L"Global\\KelvaronBusy");
  EXPECT_EQ(service_busy_event(L"p"), L"Global\\KelvaronBusy-p");
  const ServiceUpdateHooks hooks = make_service_update_hooks();
  EXPECT_FALSE(hooks.busy());
  BusyMarker named(L"p");
  named.set_busy(true);
  // Without this, a marker that could not be taken would let the next check pass without testing
  // anything.
  ASSERT_TRUE(named.held());
  EXPECT_FALSE(hooks.busy());
  BusyMarker marker(L"");
  marker.set_busy(true);
  ASSERT_TRUE(marker.held());
  // The same hooks object now answers differently, so the marker is looked up at each call and not
  // remembered from creation.
  EXPECT_TRUE(hooks.busy());
  marker.set_busy(false);
  EXPECT_FALSE(hooks.busy());
}

std::string sha256_of(const std::wstring& path) {
  const std::string bytes = kvtest::read_file(path);
  return sha256_hex(bytes.data(), bytes.size());
}

TEST(ServiceUpdateHooks, LaunchStartsOnlyTheVerifiedFileWithTheInstalledProgram) {
  kvtest::TempDir dir;
  const std::wstring download = dir / L"Kelvaron-1.0.1.exe";
  ASSERT_TRUE(CopyFileW((kvtest::exe_dir() + L"\\record_args.exe").c_str(), download.c_str(), FALSE));
  UpdateInfo info;
  info.version = "1.0.1";
  info.sha256 = sha256_of(download);
  const std::wstring record = dir / L"args.txt";
  // Set before the launch because the started copy inherits this environment and learns from it
  // where to write its arguments.
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  const ServiceUpdateHooks hooks = make_service_update_hooks();

  // A file that already matches is not fetched again.
  std::wstring path;
  {
    const std::wstring kept = update_download_path(info.version);
    ASSERT_TRUE(CopyFileW(download.c_str(), kept.c_str(), FALSE));
    info.url = "http://127.0.0.1:1/never";  // a request would fail
    EXPECT_TRUE(hooks.download(info, &path));
    EXPECT_EQ(path, kept);
    DeleteFileW(kept.c_str());
  }

  ASSERT_TRUE(hooks.launch(download, info));
  const int64_t deadline = now_ms() + 30000;
  while (!kvtest::file_exists(record) && now_ms() < deadline) Sleep(50);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(utf8_to_wide(kvtest::read_file(record)).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // The download is started as the program itself, and its last argument is the path of the
  // running module, here the test executable, as the installed program to update.
  EXPECT_EQ(std::vector<std::wstring>(argv, argv + argc),
            (std::vector<std::wstring>{download, L"--apply-service-update", module_path()}));
  LocalFree(argv);

  kvtest::LogCapture log;
  // The launched copy may still be running (its file stays locked) for a
  // while after it wrote its arguments.
  const int64_t unlocked = now_ms() + 30000;
  bool changed = kvtest::write_file(download, "changed after its check");
  while (!changed && now_ms() < unlocked) {
    Sleep(50);
    changed = kvtest::write_file(download, "changed after its check");
  }
  ASSERT_TRUE(changed);
  // The digest in info still belongs to the old content. The launch hook hashes the file again
  // just before starting it, so a change after the download is caught, and the file is deleted.
  EXPECT_FALSE(hooks.launch(download, info));
  EXPECT_FALSE(kvtest::file_exists(download));
  EXPECT_EQ(log.count("service update: the downloaded file no longer matches its digest, dropping it"), 1u);
}

// The product hooks on a real worker thread against the API test server,
// which offers the record_args fixture as the signed "stable" update.
class ServiceUpdaterOnline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The offers are signed with the test key, so the release key has to be replaced before an
    // updater checks one.
    set_release_key_for_tests(kvtest::update_key_hex());
    const std::string exe = kvtest::read_file(kvtest::exe_dir() + L"\\record_args.exe");
    ASSERT_FALSE(exe.empty());
    // The executable is binary and JSON carries text, so it travels as base64. The server returns
    // the payload's digest, which offer() then signs.
    std::string b64;
    ASSERT_TRUE(base64_encode(exe, &b64));
    payload_ = server_.payload({{"name", "v2"}, {"data_b64", b64}});
    ASSERT_TRUE(payload_.contains("sha256")) << payload_.dump();
  }
  void TearDown() override { set_release_key_for_tests(""); }

  // The signature covers the version and digest but is not given the URL, so a test can point the
  // same signed offer at another path.
  void offer(const std::string& path) {
    const std::string sha256 = payload_["sha256"];
    server_.script("GET /api/v1/update",
                   nlohmann::json{{"body",
                                   {{"update", true},
                                    {"version", "2.0"},
                                    {"url", server_.base() + path},
                                    {"sha256", sha256},
                                    {"notes", ""},
                                    {"min_version", ""},
                                    {"signature", kvtest::sign_update("stable", "2.0", sha256, "")}}}});
  }
  // Ticks at `now` until the worker's result is taken in.
  bool settle(ServiceUpdater& updater, int64_t now) {
    // The time limit uses the real clock while the updater keeps seeing the same now, so waiting
    // for the worker does not bring any later check closer.
    const int64_t deadline = now_ms() + 30000;
    for (updater.tick(now); updater.state() == ServiceUpdater::State::Checking; updater.tick(now)) {
      if (now_ms() > deadline) return false;
      Sleep(20);
    }
    return true;
  }

  kvtest::ApiServer server_;
  kvtest::ProfileScope profile_;
  // Members are built in declaration order, so server_ already has its address here, before SetUp
  // runs.
  kvtest::EnvOverride api_{L"KELVARON_API", utf8_to_wide(server_.base())};
  nlohmann::json payload_;
};

TEST_F(ServiceUpdaterOnline, NoOfferWaitsSixHoursAndAReadyVersionWaitsForTheBusyMarker) {
  kvtest::LogCapture log;
  ServiceUpdater updater(make_service_update_hooks());
  updater.tick(kStart);
  ASSERT_TRUE(settle(updater, kStart + 120000));
  EXPECT_EQ(server_.requests("GET /api/v1/update").size(), 1u);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Idle);
  EXPECT_EQ(updater.next_check_ms(), kStart + 120000 + 21600000);

  kvtest::TempDir dir;
  const std::wstring record = dir / L"args.txt";
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  offer("/download/v2");
  BusyMarker busy(L"");
  // Taken before the check: a version that becomes ready while nothing is busy is handed over at
  // once, and Ready would never be seen.
  busy.set_busy(true);
  ASSERT_TRUE(busy.held());
  const int64_t second = kStart + 120000 + 21600000;
  ASSERT_TRUE(settle(updater, second));
  ASSERT_EQ(updater.state(), ServiceUpdater::State::Ready) << log.text();
  EXPECT_EQ(server_.requests("GET /download/v2").size(), 1u);
  updater.tick(second + 3600000);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::Ready) << "a busy session holds the update back";
  EXPECT_FALSE(kvtest::file_exists(record));

  busy.set_busy(false);
  // Two hours is far below the one-day limit, so this hand-over comes from the released marker
  // alone.
  updater.tick(second + 7200000);
  EXPECT_EQ(updater.state(), ServiceUpdater::State::HandedOver) << log.text();
  const std::wstring download = update_download_path("2.0");
  std::string line;
  const int64_t deadline = now_ms() + 30000;
  // The file can exist before its text is written, so the loop waits for content and not just for
  // the file.
  while (line.empty() && now_ms() < deadline) {
    if (kvtest::file_exists(record)) line = kvtest::read_file(record);
    if (line.empty()) Sleep(20);
  }
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(utf8_to_wide(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(std::vector<std::wstring>(argv, argv + argc),
            (std::vector<std::wstring>{download, L"--apply-service-update", module_path()}));
  LocalFree(argv);
  // The profile's folder goes at the end: wait for the fixture to let go of its file.
  while (now_ms() < deadline) {
    // Share mode 0 asks for exclusive access, so the open fails while the launched copy still has
    // the file in use.
    HANDLE h = CreateFileW(download.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      break;
    }
    Sleep(20);
  }
}

TEST_F(ServiceUpdaterOnline, DestroyedMidDownloadReturnsWithoutWaitingForIt) {
  kvtest::LogCapture log;
  offer("/download/held");
  server_.script("GET /download/held", nlohmann::json{{"hold", "download"}, {"body", "late"}});
  auto updater = std::make_unique<ServiceUpdater>(make_service_update_hooks());
  updater->tick(kStart);
  updater->tick(kStart + 120000);
  // The request has to reach the server first, or the updater might be destroyed before the
  // download began.
  ASSERT_TRUE(server_.wait_requests("GET /download/held", 1));
  std::atomic<bool> gone{false};
  // Destroying on a second thread turns a blocking destructor into a failed check instead of a
  // hung test.
  std::thread destroy([&] {
    updater.reset();
    gone = true;
  });
  // The held answer comes only when released below; a cancelled request
  // under Wine would otherwise block until its 8-s timeout.
  const int64_t deadline = now_ms() + 5000;
  while (!gone && now_ms() < deadline) Sleep(20);
  // This must not be an ASSERT: returning here would skip the release and the join, and destroying
  // a joinable std::thread ends the process.
  EXPECT_TRUE(gone) << "the destructor waited for the held download";
  server_.release("download");
  destroy.join();
  // The worker left behind ends on its own once the answer comes.
  const int64_t end = now_ms() + 30000;
  while (log.count("update: download failed") == 0 && now_ms() < end) Sleep(20);
  // Waiting for this message also keeps the server, profile and log capture alive until the
  // abandoned worker has reported.
  EXPECT_EQ(log.count("update: download failed"), 1u) << log.text();
}

}  // namespace
}  // namespace kelvaron
