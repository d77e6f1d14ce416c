// A pane on a real engine against the scripted host: what each action and
// option sends (the host's JSON lines), the notes the host's answers give,
// and that refused or impossible actions send nothing and claim nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "engine/session/SessionEngine.h"
#include "support/ClipTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;
using panetest::has;
using panetest::w;

namespace {

// Type text, display follow and lock (bit 22), resolution adaptation (29).
constexpr uint32_t kCaps = 0x20400000;
// Restart, logon typing, recording notices, reverse control, lock after the
// session, host mute.
constexpr uint32_t kFeatures = 0xEE;

// Starts a scripted host, an engine and a pane for one test. The script first greets with kCaps,
// then sends its state, kFeatures as control 37 and 127 as control 23; the answers a test passes
// in run after that, so they never come ahead of the greeting.
struct Scripted {
  explicit Scripted(const std::string& answers)
      : host({.key_file = dir / L"host.key",
              .script = "hello:3:scripted host:" + std::to_string(kCaps) + ";state;ctl:37:" +
                        std::to_string(kFeatures) + ";ctl:23:127;" + answers}),
        rig(engine) {}
  // Pumps the UI loop until the engine is admitted, holds the features from control 37 and the
  // pane itself shows Connected. The first two alone are not enough, since the tests act through
  // the pane and read its state.
  bool start() {
    if (!host.ok()) return false;
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    return kvtest::pump_ui_until([&] {
      return engine.host_admitted() && engine.host_features() == kFeatures &&
             rig.pane->engineState == SessionEngine::Connected;
    }, 60000);
  }
  // Every text the pane's banner showed or holds waiting.
  std::vector<std::wstring> notes() const {
    // Banners already shown come first, then the queue. A test that looks for a note this way
    // doesn't depend on whether its turn on screen has come yet.
    std::vector<std::wstring> out = rig.banners;
    for (const PaneNote& n : rig.pane->noteQueue) out.push_back(n.text);
    return out;
  }
  size_t count(int kind) { return panetest::host_controls(host, kind).size(); }

  // Order matters here: host takes its key file path from dir and rig is built on engine, so each
  // must be declared after what it uses. Destruction runs the other way, and the rig is gone
  // before its engine.
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  kvtest::SessionHost host;
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig;
};

TEST(PaneLive, OptionsReachTheHostClampedAndTheAnswersNote) {
  kvtest::LogCapture log;
  // The answers come once the pane asked for a key frame.
  Scripted s("await:6:6;ctl:36:" + std::to_string((1920u << 16) | 1080) +
             ";wait:100;ctl:49:0;wait:100;ctl:49:2;wait:100;ctl:49:1;wait:100;ctl:49:0");
  ASSERT_TRUE(s.start());
  SessionPane& pane = *s.rig.pane;
  // All three values lie beyond their range. 800 goes out as 500, quality 9 as 4 and frame rate
  // 1000 as 360, as the host's lists show further down.
  pane.setCustomBitrate(800);
  pane.setQuality(9);
  pane.setFrameRate(1000);
  EXPECT_TRUE(log.wait_for("session: custom bitrate set to 500 Mbps for this session"));
  // Five presses 100 ms apart on the test clock, half a second in all, must count as one refresh:
  // one banner here and one request with value 1 at the host.
  for (int i = 0; i < 5; ++i) {
    s.clock.advance(100);
    pane.refreshPicture();
  }
  EXPECT_EQ(std::count(s.rig.banners.begin(), s.rig.banners.end(), w("正在刷新画面")), 1);
  // From here each note has its time at once.
  s.clock.advance(20000);
  s.clock.jump = true;
  ASSERT_TRUE(s.host.wait_message(6, 6));
  // The count alone can't end this wait, as the first 49:0 in the script also leaves it at 0. The
  // note about the others having left comes only after 2 and 1 were seen.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.otherControllers == 0 && has(s.notes(), w("其他连接已断开")); }));
  EXPECT_EQ(panetest::host_controls(s.host, 5).back(), 500u);
  EXPECT_EQ(panetest::host_controls(s.host, 2).back(), 4u);
  EXPECT_EQ(panetest::host_controls(s.host, 3).back(), 360u);
  std::vector<uint32_t> refreshes = panetest::host_controls(s.host, 6);
  EXPECT_EQ(std::count(refreshes.begin(), refreshes.end(), 1u), 1) << "one key frame for five presses";
  const std::vector<std::wstring> notes = s.notes();
  EXPECT_TRUE(has(notes, w("对方分辨率已临时改为 1920×1080")));
  EXPECT_TRUE(has(notes, w("另有 2 人同时连接对方")));
  EXPECT_TRUE(has(notes, w("另有 1 人同时连接对方")));
  EXPECT_TRUE(has(notes, w("其他连接已断开")));

  // Lock after the session: refused in view-only (nothing sent), sent after.
  ASSERT_TRUE(kvtest::drain_ui());
  // Notes from the first half are drained and dropped, so the checks below can't be met by an old
  // banner.
  pane.resetBanners();
  pane.setViewOnly(true, false);
  pane.setLockAfter(true);
  EXPECT_EQ(pane.banner.text, w("仅观看时无法开启结束后锁定"));
  EXPECT_FALSE(s.engine.lock_after_wanted());
  pane.setViewOnly(false, false);
  pane.setLockAfter(true);
  pane.lockHostScreen();
  pane.sendCtrlAltDel();
  ASSERT_TRUE(s.host.wait_message(6, 1));
  // setLockAfter(true) was called twice, yet the host holds a single 44. The call made in
  // view-only therefore sent nothing, and it didn't leave a wish in the engine to be sent later
  // either.
  EXPECT_EQ(panetest::host_controls(s.host, 44), std::vector<uint32_t>{1});
  EXPECT_EQ(panetest::host_controls(s.host, 26), std::vector<uint32_t>{0});
  EXPECT_TRUE(has(s.notes(), w("已锁定对方电脑")));
  EXPECT_TRUE(has(s.notes(), w("已发送 Ctrl+Alt+Del")));
}

TEST(PaneLive, TrueColourFallsBackOnceWhenThePictureStays420) {
  // With no answers in the script, the picture reports notified below are what tells the pane that
  // true colour did not come.
  Scripted s("");
  ASSERT_TRUE(s.start());
  SessionPane& pane = *s.rig.pane;
  pane.setTrueColour(true);
  SessionHud hud;
  hud.is_444 = false;
  // The wait is judged by the pane's clock when a report arrives. At 3 s a picture that is not
  // 4:4:4 is still accepted as pending; at 6 s the same report makes the pane give up.
  s.clock.advance(3000);
  s.engine.hud.notify(hud);
  EXPECT_EQ(pane.colour, 1) << "still waiting";
  s.clock.advance(3000);
  s.engine.hud.notify(hud);
  // The second late report checks that the fallback isn't repeated: the host must see exactly 1
  // then 0, and the note must appear once.
  s.engine.hud.notify(hud);
  EXPECT_EQ(pane.colour, 0);
  ASSERT_TRUE(s.host.wait_for([&](const std::vector<json>&) { return s.count(4) >= 2; }));
  EXPECT_EQ(panetest::host_controls(s.host, 4), (std::vector<uint32_t>{1, 0}));
  const std::vector<std::wstring> notes = s.notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), w("当前不支持真彩，已使用常规色彩")), 1);
}

TEST(PaneLive, TypingTheClipboardSendsAtMost16384BytesAndShowsTheHostsRefusal) {
  // The host answers that its system refused the keys.
  Scripted s("await:14;ctl:53:1");
  ASSERT_TRUE(s.start());
  // The letter a takes one byte in UTF-8, so 20000 characters are 20000 bytes and the cut at 16384
  // bytes is also the 16384 characters named in the note. Text with longer characters would make
  // the two differ.
  ASSERT_TRUE(kvtest::set_clipboard_text(std::wstring(20000, L'a')));
  s.rig.pane->typeClipboard();
  ASSERT_TRUE(s.host.wait_message(14));
  const json sent = s.host.last_message(14);
  EXPECT_EQ(sent.value("size", 0), 16384);
  EXPECT_EQ(s.rig.pane->banner.text, w("文字过长，仅输入前 16384 个字符，按任意键中止"));
  EXPECT_EQ(s.rig.pane->banner.kind, kNoteWarning);
  // The note that it is being typed gives way to the failure.
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return s.rig.pane->banner.text == w("对方电脑未接受按键，剪贴板文字未输入完"); },
                                    10000))
      << wide_to_utf8(s.rig.pane->banner.text);
}

TEST(PaneLive, RecordingTellsTheHostAndNotesWhereItGoes) {
  Scripted s("");
  ASSERT_TRUE(s.start());
  SessionPane& pane = *s.rig.pane;
  kvtest::TempDir folder;
  // The folder has to be in settings.json before recording starts, because the banner's action is
  // checked against it. The rec folder itself is not made by the test.
  ASSERT_TRUE(kvtest::write_file(data_dir() + L"\\settings.json",
                                 json{{"relay", 0}, {"record_dir", wide_to_utf8(folder / L"rec")}}.dump()));
  pane.setRecording(true);
  EXPECT_TRUE(pane.recording);
  EXPECT_EQ(pane.banner.text, w("开始录屏"));
  EXPECT_EQ(pane.banner.action, folder / L"rec");
  // Turning recording on again while it runs must not tell the host a second time; the list {1, 0}
  // below would otherwise hold two ones.
  pane.setRecording(true);
  pane.setRecording(false);
  EXPECT_FALSE(pane.recording);
  ASSERT_TRUE(s.host.wait_for([&](const std::vector<json>&) { return s.count(41) >= 2; }));
  EXPECT_EQ(panetest::host_controls(s.host, 41), (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(s.engine.recording_status().recording);
}

// Without a usable link nothing goes out and no note claims it did.
TEST(PaneLive, ActionsWithoutALinkSendNothingAndSaySo) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  // The host's capabilities are set by hand so that the refusals below come from the missing link
  // and not from a host that can't do the action.
  engine.set_host_caps_for_tests(kCaps);
  pane.lockHostScreen();
  EXPECT_EQ(pane.banner.text, w("锁定对方电脑失败：未连接"));
  // Moves the clock past the previous note before the next action, so the banner checked is the
  // new one and not one still holding the screen.
  clock.advance(5000);
  engine.set_state_for_tests(SessionEngine::Reconnecting);
  pane.sendCtrlAltDel();
  EXPECT_EQ(pane.banner.text, w("Ctrl+Alt+Del 发送失败：正在重连"));
  clock.advance(5000);
  pane.refreshPicture();
  EXPECT_EQ(pane.banner.text, w("画面刷新失败：正在重连"));
  clock.advance(5000);
  pane.dropFiles({L"C:\\a.txt"}, 0.5f, 0.5f);
  EXPECT_EQ(pane.banner.text, w("正在重连，发送失败"));
  // No session runs behind the state that was set, so it goes back to Idle before the pane and the
  // engine are torn down.
  engine.set_state_for_tests(SessionEngine::Idle);
  EXPECT_FALSE(has(rig.banners, w("已锁定对方电脑")));
  EXPECT_FALSE(has(rig.banners, w("已发送 Ctrl+Alt+Del")));
}

TEST(PaneLive, ClipboardModesAnnounceAndSendingStartsAfterWhatIsThere) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  // Mode 3 only receives. It is set with false as the second argument; the call with true further
  // down is the one whose banner is checked.
  pane.setClipboardMode(3, false);
  EXPECT_FALSE(engine.clip_send());
  EXPECT_TRUE(engine.clip_receive());
  // Clears what the engine knows of the clipboard, so the pending mark checked below can only come
  // from the change of mode. Mode 7 is out of range and falls back to 1, both ways.
  engine.forget_clipboard_seen_for_tests();
  pane.setClipboardMode(7, true);
  EXPECT_EQ(pane.clipboardMode, 1);
  EXPECT_EQ(pane.banner.text, w("剪贴板：双向"));
  EXPECT_TRUE(engine.clipboard_seen_pending()) << "what is on the clipboard now is not sent";
  pane.setActive(false);
  // Mode 2 is chosen while the tab is hidden: both directions must stay off even though a new mode
  // was just set.
  pane.setClipboardMode(2, false);
  EXPECT_FALSE(engine.clip_send()) << "a hidden tab does not synchronise";
  EXPECT_FALSE(engine.clip_receive());
}

TEST(PaneLive, HostAnswersAndPointerChoicesNoteOnlyWhatChanged) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  const size_t shown = rig.banners.size();
  pane.onHostMuteAnswer(0);
  EXPECT_EQ(rig.banners.size(), shown) << "the host was not muted";
  // Pointer modes are held to 0 to 2: 7 becomes 2 and -1 becomes 0. Choosing 0 once more is then
  // no change, so the number of banners must stay as it was.
  pane.selectPointerMode(7);
  EXPECT_EQ(pane.pointerMode, 2);
  EXPECT_TRUE(engine.draw_remote_pointer());
  pane.selectPointerMode(-1);
  EXPECT_EQ(pane.pointerMode, 0);
  const size_t before = rig.banners.size();
  pane.selectPointerMode(0);
  EXPECT_EQ(rig.banners.size(), before) << "the same mode again says nothing";
  clock.advance(20000);
  // No features are set yet, so the refusal blames the host's version. The same call succeeds once
  // kFeatures is in place.
  pane.setLockAfter(true);
  EXPECT_EQ(pane.banner.text, w("对方版本过低，不支持结束后锁定"));
  engine.set_host_features_for_tests(kFeatures);
  pane.setHostMute(true);
  pane.setLockAfter(true);
  EXPECT_TRUE(pane.hostMute && pane.lockAfter);
  clock.advance(20000);
  // 126 is 127 without its lowest bit, the keyboard-and-mouse permission. Losing it puts the pane
  // into view-only and drops lockAfter.
  engine.permissions.notify(126);
  EXPECT_TRUE(pane.viewOnly);
  EXPECT_FALSE(pane.lockAfter) << "it goes with the keyboard-and-mouse permission";
  pane.setHostMute(false);
  pane.setLockAfter(false);
  EXPECT_FALSE(pane.hostMute || pane.lockAfter) << "off is never refused";
  clock.advance(20000);
  pane.setHostMute(true);
  EXPECT_EQ(pane.banner.text, w("仅观看时无法静音对方电脑"));
  clock.advance(20000);
  // Mute and lock are refused for different reasons in the same state: mute names view-only, while
  // lock names the permission the host withheld.
  pane.setLockAfter(true);
  EXPECT_EQ(pane.banner.text, w("对方未授予键鼠权限"));
  EXPECT_FALSE(pane.hostMute || pane.lockAfter);
}

}  // namespace
