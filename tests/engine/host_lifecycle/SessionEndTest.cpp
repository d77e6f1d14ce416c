// What a session leaves behind when it ends, and the automatic recording:
// the host test program serving, link_peer.exe controlling.
#include <gtest/gtest.h>

#include <string>

#include "core/base/FsUtil.h"
#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "core/term/TermProtocol.h"
#include "support/HostHarness.h"
#include "support/MediaTestSupport.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

// True once `path` is open in another process (a sharing violation here).
bool held_elsewhere(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

template <typename F>
bool eventually(F done, int timeout_ms = kSlowMs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  while (!done()) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

enum class Ending { ControllerEnds, HostEnds, ControllerKilled };

class HostSessionEnd : public ::testing::TestWithParam<Ending> {
 protected:
  // A controller that says hello; the host's person allows it.
  std::unique_ptr<Controller> admitted_controller() {
    const size_t from = host.process.event_count();
    std::unique_ptr<Controller> c = connect_when_let_in(host.port);
    if (!c) return nullptr;
    c->hello(0x8, "controller");
    if (host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty()) return nullptr;
    if (c->message(6, 23, kSlowMs).empty()) return nullptr;  // its permissions
    return c;
  }
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  TempDir dir;
  HostProgram host;
};

TEST_P(HostSessionEnd, NothingTheSessionStartedOutlivesIt) {
  const Ending ending = GetParam();
  const std::wstring records = dir / L"records";
  host.settings({{"auto_record", 1}, {"record_dir", kelvaron::wide_to_utf8(records)}});
  ASSERT_TRUE(host.start("allow"));
  std::unique_ptr<Controller> c = admitted_controller();
  ASSERT_TRUE(c);
  ASSERT_FALSE(host.signal(14, [](const json& a) { return a[0] == true; }).empty()) << "recording";

  // The camera and remote printing. (No terminal here: under Wine cmd.exe
  // writes its banner into the host program's standard output, which
  // carries the events.)
  size_t host_from = host.process.event_count();
  c->control(47, 1);
  ASSERT_FALSE(host.signal(28, [](const json& a) { return a[0] == true; }, kSlowMs, host_from).empty());
  size_t sent_at = host.process.event_count();
  host.command({{"cmd", "camera_packet"}, {"limit", 64}});
  EXPECT_EQ(host.process.wait_for("camera_sent", kSlowMs, sent_at).value("ok", false), true);
  EXPECT_FALSE(c->message(24).empty()) << "the asking controller gets the picture";
  c->control(51, 1);
  ASSERT_FALSE(host.signal(33, [](const json& a) { return a[0] == true; }, kSlowMs, host_from).empty());

  // A long job stuck behind a controller that no longer reads, and three
  // more waiting behind it.
  std::vector<std::wstring> jobs;
  if (ending != Ending::ControllerKilled) {
    c->process.send({{"cmd", "pause"}});
    ASSERT_FALSE(c->process.wait_for("paused").empty());
    const std::wstring spool = dir / L"spool";
    CreateDirectoryW(spool.c_str(), nullptr);
    for (int i = 0; i < 4; ++i) {
      jobs.push_back(spool + L"\\job" + std::to_wstring(i) + L".xps");
      ASSERT_TRUE(make_file_of_size(jobs.back(), i == 0 ? (256LL << 20) : 4096));
    }
    host.command({{"cmd", "print_job"}, {"file", kelvaron::wide_to_utf8(jobs[0])}, {"doc", "long"}});
    ASSERT_TRUE(eventually([&] { return held_elsewhere(jobs[0]); })) << "the first job is being sent";
    for (int i = 1; i < 4; ++i)
      host.command({{"cmd", "print_job"}, {"file", kelvaron::wide_to_utf8(jobs[i])}, {"doc", "short"}});
  }

  host_from = host.process.event_count();
  switch (ending) {
    case Ending::ControllerEnds: c->control(15, 0); break;
    case Ending::HostEnds: host.command({{"cmd", "end"}}); break;
    case Ending::ControllerKilled: c->process.kill(); break;
  }
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.signal(14, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.signal(28, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.signal(33, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  if (!jobs.empty()) {
    EXPECT_TRUE(host.process.wait_log("print: 3 job(s) dropped, the session ended"));
    EXPECT_TRUE(eventually([&] { return kelvaron::list_files(dir / L"spool", L"*.xps").empty(); })) << "no job files";
  }
  const std::vector<std::wstring> parts = kelvaron::list_files(records, L"*.mkv");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_GT(file_size(records + L"\\" + parts[0]), 0);

  // The next controller never asked for the camera: no picture reaches it.
  c.reset();
  std::unique_ptr<Controller> later = admitted_controller();
  ASSERT_TRUE(later);
  sent_at = host.process.event_count();
  host.command({{"cmd", "camera_packet"}, {"limit", 64}});
  EXPECT_EQ(host.process.wait_for("camera_sent", kSlowMs, sent_at).value("ok", true), false);
  later->control(7, 4711);
  ASSERT_FALSE(later->message(6, 8).empty());
  EXPECT_TRUE(later->message(24, -1, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, HostSessionEnd,
                         ::testing::Values(Ending::ControllerEnds, Ending::HostEnds, Ending::ControllerKilled));

class HostRecording : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  TempDir dir;
  HostProgram host;
  Controller controller;
};

// The recording is one the system's own tools read (checked after the run,
// tests/fixtures/media/check_streams.py): the session's picture size, a key
// frame first.
TEST_F(HostRecording, TheSessionIsRecordedAtItsOwnSize) {
  const std::wstring media = media_out_dir();
  ASSERT_FALSE(media.empty()) << "KELVARON_TEST_MEDIA_DIR unset";
  CreateDirectoryW(media.c_str(), nullptr);
  const std::wstring records = media + L"\\host_auto_record";
  remove_tree(records);
  host.settings({{"auto_record", 1}, {"record_dir", kelvaron::wide_to_utf8(records)}});
  ASSERT_TRUE(host.start("allow"));
  ASSERT_TRUE(controller.connect(host.port));
  const size_t from = host.process.event_count();
  ASSERT_TRUE(controller.hello(0x8, "controller"));
  ASSERT_FALSE(host.signal(14, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
  // Some pictures decoded by the controller, and their size. A still screen
  // sends a picture and its refinements only, so the controller asks for the
  // picture again as it waits.
  json colours;
  ASSERT_TRUE(eventually([&] {
    controller.control(static_cast<uint32_t>(kelvaron::ControlKind::RefreshPicture), 0);
    const size_t at = controller.process.event_count();
    controller.process.send({{"cmd", "colours"}, {"points", json::array()}});
    colours = controller.process.wait_for("colours", kSlowMs, at);
    return colours.value("decoded", 0) >= 5;
  }));
  controller.control(15, 0);
  ASSERT_FALSE(host.signal(14, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
  const std::vector<std::wstring> parts = kelvaron::list_files(records, L"*.mkv");
  ASSERT_EQ(parts.size(), 1u);
  const std::string expect = json{{"kind", "mkv-live"},
                                  {"file", "host_auto_record/" + kelvaron::wide_to_utf8(parts[0])},
                                  {"codec_name", "vp9"},
                                  {"width", colours["width"]},
                                  {"height", colours["height"]}}
                                 .dump();
  ASSERT_TRUE(write_file(media + L"\\host_auto_record.expect.json", expect));
}

TEST_F(HostRecording, AFolderThatCannotBeMadeIsToldOncePerSession) {
  ASSERT_TRUE(write_file(dir / L"plain", "a file, not a folder"));
  const std::wstring folder = dir / L"plain\\records";
  host.settings({{"auto_record", 1}, {"record_dir", kelvaron::wide_to_utf8(folder)}});
  ASSERT_TRUE(host.start("allow"));
  const std::string text = "无法创建录像文件夹：" + kelvaron::wide_to_utf8(folder);
  for (int session = 1; session <= 2; ++session) {
    std::unique_ptr<Controller> c = connect_when_let_in(host.port);
    ASSERT_TRUE(c);
    const size_t from = host.process.event_count();
    c->hello(0x8, "controller");
    ASSERT_FALSE(host.signal(11, [&](const json& a) { return a[0] == text; }, kSlowMs, from).empty());
    // Many passes later it has not been said again.
    for (uint32_t i = 0; i < 20; ++i) {
      c->control(7, 100 + i);
      ASSERT_FALSE(c->message(6, 8, kSlowMs, c->process.event_count()).empty());
    }
    size_t told = 0;
    const std::vector<json> events = host.process.events();
    for (size_t i = from; i < events.size(); ++i)
      told += events[i].value("signal", -1) == 11 && events[i]["args"][0] == text ? 1 : 0;
    EXPECT_EQ(told, 1u) << "session " << session;
    EXPECT_FALSE(host.fired(14, from)) << "nothing recorded";
    const size_t end_from = host.process.event_count();
    c->control(15, 0);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, end_from).empty());
  }
}

}  // namespace
}  // namespace kvtest
