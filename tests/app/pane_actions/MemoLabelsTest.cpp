// The per-device memo on the real device_prefs.json of the test profile, and
// the tab titles of panes whose names collide (two scripted hosts named
// alike, each on a port of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "app/session/SessionLabels.h"
#include "app/shell/TextFormat.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;
using panetest::w;

namespace {

// A missing file reads as an empty object. Parsing has exceptions turned off, so a damaged file
// gives a discarded value instead of ending the test with a throw.
json device_prefs_file() {
  std::ifstream in((data_dir() + L"\\device_prefs.json").c_str(), std::ios::binary);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// Looks for the device at the top level of the file and then under "devices"; if both hold it, the
// latter wins as the loop reaches it last. The contains checks are needed because operator[] on a
// const json must not be given a missing key. No entry or no "session" gives an empty string.
std::string remembered(const std::string& device) {
  const json prefs = device_prefs_file();
  const json* found = nullptr;
  for (const json* scope : {&prefs, prefs.contains("devices") ? &prefs["devices"] : nullptr}) {
    if (scope && scope->is_object() && scope->contains(device)) found = &(*scope)[device];
  }
  return found && found->contains("session") ? (*found)["session"].get<std::string>() : std::string();
}

// A pane whose engine reports a running session without one: the memo is
// kept only while a session runs.
struct Running {
  // applySettings is where the pane takes up the device's memo, so a test must store what it wants
  // read before it builds a Running.
  explicit Running(const std::wstring& code) : rig(engine) {
    rig.pane->applySettings(panetest::default_options(), code);
    engine.set_state_for_tests(SessionEngine::Connected);
  }
  // Runs before the members are destroyed, so the rig and the engine are torn down in the Idle
  // state.
  ~Running() { engine.set_state_for_tests(SessionEngine::Idle); }
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig;
};

TEST(PaneMemo, ChangedValuesAreRememberedAppliedNextTimeAndResetAway) {
  if (!get_env("KELVARON_NO_SESSION_MEMO").empty()) GTEST_SKIP() << "the memo is off in the child run";
  kvtest::LogCapture log;
  {
    // The code is given with spaces here and without them in the next block, yet both must use the
    // one entry 111222333.
    Running r(L"111 222 333");
    SessionPane& pane = *r.rig.pane;
    pane.saveMemo();
    EXPECT_EQ(remembered("111222333"), "") << "the defaults leave nothing";
    pane.setQuality(0);
    pane.setClipboardMode(2, true);
    pane.saveMemo();
    // Only values that differ from the defaults are written. Quality and clipboard mode both
    // default to 1, so 0 and 2 give "q=0;c=2".
    EXPECT_EQ(remembered("111222333"), "q=0;c=2");
    EXPECT_EQ(log.count("session: remembered for this device: q=0;c=2"), 1u);
    pane.saveMemo();
    EXPECT_EQ(log.count("session: remembered for this device:"), 1u) << "written only when it changes";
  }
  {
    // A new pane and engine for the same device, as in a later session: the values can only have
    // come from the store.
    Running r(L"111222333");
    SessionPane& pane = *r.rig.pane;
    EXPECT_EQ(pane.quality, 0);
    EXPECT_EQ(pane.clipboardMode, 2);
    EXPECT_EQ(log.count("session: using what was remembered for this device: q=0;c=2"), 1u);
    // Puts the running pane back to the defaults. The save after it then has nothing to keep, so
    // the stored text becomes empty and the log says so.
    pane.resetMemo();
    EXPECT_EQ(pane.quality, 1);
    EXPECT_EQ(pane.clipboardMode, 1);
    pane.saveMemo();
    EXPECT_EQ(remembered("111222333"), "");
    EXPECT_EQ(log.count("session: remembered for this device: (nothing, all defaults)"), 1u);
  }
  // A damaged memo reads as nothing remembered.
  ASSERT_TRUE(DevicePrefs::instance().set("111222333", "session", "q=;;z=0000150;x"));
  Running r(L"111222333");
  EXPECT_EQ(r.rig.pane->quality, 1);
  EXPECT_TRUE(r.rig.pane->memoText.empty());
}

TEST(PaneMemo, TheSwitchKeepsTheFileUntouched) {
  // Parent half: the test starts its own executable with the variable set and a filter naming this
  // very test. In the child the variable is present, so it passes over this block and runs the
  // checks below. Exit code 0 means that they held.
  if (get_env("KELVARON_NO_SESSION_MEMO").empty()) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    kvtest::EnvOverride memoOff(L"KELVARON_NO_SESSION_MEMO", L"1");
    const auto code =
        kvtest::run_process(std::wstring(L"\"") + self + L"\" --gtest_filter=PaneMemo.TheSwitchKeepsTheFileUntouched",
                            120000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    return;
  }
  // The stored 3 differs from the default 1, so a pane that read the memo despite the switch would
  // show it. Setting 4 before the save does the same for writing: the file would no longer equal
  // the copy taken here.
  ASSERT_TRUE(DevicePrefs::instance().set("444555666", "session", "q=3"));
  const json before = device_prefs_file();
  Running r(L"444555666");
  EXPECT_EQ(r.rig.pane->quality, 1) << "nothing is read";
  r.rig.pane->setQuality(4);
  r.rig.pane->saveMemo();
  EXPECT_EQ(device_prefs_file(), before) << "nothing is written";
}

TEST(PaneLabels, CollidingTitlesAreToldApartByPortOrCode) {
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  // Both hosts greet with the same name but use key files of their own, so the panes end up with
  // equal titles for two different hosts.
  const std::string office = "hello:3:" + wide_to_utf8(w("办公室"));
  kvtest::SessionHost first({.key_file = dir / L"a.key", .script = office});
  kvtest::SessionHost second({.key_file = dir / L"b.key", .script = office});
  ASSERT_TRUE(first.ok() && second.ok());
  panetest::PaneClock clock;
  SessionEngine engineA;
  SessionEngine engineB;
  panetest::PaneRig a(engineA);
  panetest::PaneRig b(engineB);
  const std::wstring portA = std::to_wstring(first.port());
  const std::wstring portB = std::to_wstring(second.port());
  a.pane->applySettings(panetest::default_options(), L"127.0.0.1:" + portA);
  b.pane->applySettings(panetest::default_options(), L"127.0.0.1:" + portB);
  engineA.start(utf8_to_wide(first.address()), L"", false, false);
  engineB.start(utf8_to_wide(second.address()), L"", false, false);
  // The names come from the hosts. Until both have arrived the titles don't collide, and the
  // labels below would be compared too early.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !a.pane->peerName.empty() && !b.pane->peerName.empty(); }, 60000));
  const std::vector<SessionPane*> both = {a.pane.get(), b.pane.get()};
  EXPECT_EQ(session_labels(a.pane.get(), both), w("办公室:") + portA);
  EXPECT_EQ(session_labels(b.pane.get(), both), w("办公室:") + portB);
  // With no other panes to collide with, the name stands without its port.
  EXPECT_EQ(session_labels(a.pane.get(), {}), w("办公室"));

  // Two device codes with the same book name. The book is the prefix's:
  // the entries go again at the end, since other tests' panes open under
  // these codes and would take the name.
  DeviceBook& book = DeviceBook::instance();
  // Removal sits in a destructor so that the entries also go if the test returns early.
  struct Added {
    std::vector<std::string> codes;
    ~Added() { DeviceBook::instance().remove(codes); }
  } added{{"123456789", "987654321"}};
  book.add("123456789", wide_to_utf8(w("家")));
  book.add("987654321", wide_to_utf8(w("家")));
  SessionEngine engineC;
  SessionEngine engineD;
  panetest::PaneRig c(engineC);
  panetest::PaneRig d(engineD);
  c.pane->applySettings(panetest::default_options(), L"123456789");
  // Typed with spaces, the code must still find the book entry stored as 987654321. In the title
  // it is shown in groups of three.
  d.pane->applySettings(panetest::default_options(), L"987 654 321");
  const std::vector<SessionPane*> homes = {c.pane.get(), d.pane.get()};
  EXPECT_EQ(session_labels(c.pane.get(), homes), w("家（123 456 789）"));
  EXPECT_EQ(session_labels(d.pane.get(), homes), w("家（987 654 321）"));
  EXPECT_EQ(SessionPane::closePrompt(c.pane.get(), homes),
            unbreakable_text(w("家")) + w("（") + unbreakable_text(L"123 456 789") + w("）"));
  // The same code twice is told apart by the shown display only.
  d.pane->applySettings(panetest::default_options(), L"123456789");
  // Both panes now have the same code, so a code in brackets would not help. The title takes the
  // display whose first flag is true, and only the part of its name before the dot: "右屏 · 主屏"
  // gives "右屏".
  d.pane->displays = {DisplayItem{0, false, false, L"A"}, DisplayItem{1, true, false, w("右屏 · 主屏")}};
  EXPECT_EQ(session_labels(d.pane.get(), homes), w("家 · 右屏"));

  // No label, no host name; and a peer name that carries controls is shown cleaned.
  c.pane->applySettings(panetest::default_options(), L"host.invalid");
  EXPECT_EQ(c.pane->tabLabel(), L"host.invalid");
  // Takes away the remaining sources of a name one by one: first the address served as the title,
  // and with the device code empty too the general wording is used.
  c.pane->tabLabelMode = 0;
  c.pane->deviceCode.clear();
  EXPECT_EQ(c.pane->tabLabel(), w("远程会话"));
  EXPECT_EQ(c.pane->peerLabel(), w("远程会话"));
  // U+202E reverses the direction of the text after it, which would let a host's name garble the
  // title. It is replaced by U+FFFD, one character for one, and the letters around it stay.
  c.pane->peerName = L"a\u202Eb";
  EXPECT_EQ(c.pane->tabLabel(), L"a\uFFFDb");
}

}  // namespace
