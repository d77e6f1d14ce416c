// Controller input reaching this computer's screen: the host test program
// injects what link_peer.exe sends into a recording window that covers the
// screen (tests/fixtures/input_recorder.cpp), and xdotool reads the X pointer.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "host/input/InputInjector.h"
#include "support/HostHarness.h"
#include "support/LinuxProgram.h"
#include "support/LinkTestSupport.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

// Least significant byte first, whatever the machine's own order: 0x42 goes out as 42 00 00 00.
// The payload builders below all rely on this layout.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The float's raw bits, copied with memcpy because reading a float through an integer pointer is
// undefined behaviour. 0.5f gives 0x3F000000.
uint32_t bits_of(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// Sixteen bytes: x, y, the buttons and a zero word. x and y are fractions of the picture, 0 to 1,
// not pixels; the buttons word is the state after the event, so 0 means released.
json pointer(float x, float y, uint32_t buttons) {
  std::vector<uint8_t> p;
  put32(&p, bits_of(x));
  put32(&p, bits_of(y));
  put32(&p, buttons);
  put32(&p, 0);
  return {{"cmd", "send"}, {"type", 3}, {"hex", kelvaron::to_hex(p.data(), p.size())}};
}

// Twelve bytes: the virtual-key code, 1 for down or 0 for up, and a zero word. One call is one
// edge, so a full stroke takes two.
json key(uint32_t vk, bool down) {
  std::vector<uint8_t> p;
  put32(&p, vk);
  put32(&p, down ? 1 : 0);
  put32(&p, 0);
  return {{"cmd", "send"}, {"type", 4}, {"hex", kelvaron::to_hex(p.data(), p.size())}};
}

json type_text(const std::string& utf8) { return {{"cmd", "send"}, {"type", 14}, {"text", utf8}}; }

// `xdotool getmouselocation`: "x:480 y:540 screen:0 window:..." read through a file.
std::string mouse_location() {
  const std::string file = kelvaron::wide_to_utf8(kvtest::unix_marker_path(L"mouse"));
  // The shell creates this second file only after xdotool has ended, so waiting for it means the
  // output is complete; waiting for the output file itself could read it half written.
  const std::string done = file + ".done";
  std::wstring command = L"/bin/sh -c \"/usr/bin/xdotool getmouselocation > " + kelvaron::utf8_to_wide(file) +
                         L"; touch " + kelvaron::utf8_to_wide(done) + L"\"";
  if (!kvtest::start_linux_program(command)) return "";
  // Wine shows the Unix root as drive Z:, so the file the shell wrote can be opened here by its
  // Windows name.
  const std::wstring dos_done = L"Z:" + kelvaron::utf8_to_wide(done);
  const std::wstring dos_file = L"Z:" + kelvaron::utf8_to_wide(file);
  auto win = [](std::wstring p) {
    for (wchar_t& c : p) c = c == L'/' ? L'\\' : c;
    return p;
  };
  // At most 2000 waits of 10 ms, about 20 seconds. On a timeout the code goes on and returns what
  // it can read, perhaps an empty string, which the caller's search then fails on.
  for (int i = 0; i < 2000 && GetFileAttributesW(win(dos_done).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  std::string text;
  if (FILE* f = _wfopen(win(dos_file).c_str(), L"rb")) {
    char buffer[256] = {};
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    text.assign(buffer, n);
  }
  DeleteFileW(win(dos_file).c_str());
  DeleteFileW(win(dos_done).c_str());
  return text;
}

// Each test gets its own recorder, host and controller, already connected and allowed in. Members
// are destroyed in reverse order: the controller goes first, then the host, then the recorder, and
// the environment override last.
class HostInput : public ::testing::Test {
 protected:
  // The order matters: the recorder's window is up before the host starts, and the answer is given
  // only once the host has signalled the request. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(recorder.start(L"\"" + exe_dir() + L"\\input_recorder.exe\""));
    ASSERT_FALSE(recorder.wait_for("ready", kSlowMs).empty());
    ASSERT_TRUE(host.start("never"));
    ASSERT_TRUE(controller.connect(host.port));
    // Taken before hello, so that a signal arriving before the wait begins is still found.
    const size_t from = host.process.event_count();
    ASSERT_TRUE(controller.hello(0x8, "controller"));
    ASSERT_FALSE(host.signal(8, nullptr, kSlowMs, from).empty());
    host.command({{"cmd", "answer"}, {"allow", true}});
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
  }
  // Waits for the first matching event at or after `from`; an empty result means none came in
  // time. Without `also`, the message name alone decides.
  json recorded(const std::string& msg, size_t from, const std::function<bool(const json&)>& also = nullptr) {
    return recorder.wait_event(
        [&](const json& e) { return e.value("msg", std::string()) == msg && (!also || also(e)); }, kSlowMs, from);
  }
  // A snapshot that doesn't wait: callers first wait for the last event they expect, or the list
  // could be short.
  std::vector<json> recorded_all(const std::string& msg, size_t from) {
    std::vector<json> out;
    const std::vector<json> events = recorder.events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].value("msg", std::string()) == msg) out.push_back(events[i]);
    return out;
  }
  // A click at (x, y): button down, then up.
  void click(float x, float y) {
    controller.process.send(pointer(x, y, 1));
    controller.process.send(pointer(x, y, 0));
  }
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  ScriptedProcess recorder;
  HostProgram host;
  Controller controller;
};

TEST_F(HostInput, ClicksKeysAndTextReachTheFocusedWindow) {
  size_t from = recorder.event_count();
  click(0.25f, 0.5f);
  const json down = recorded("lbuttondown", from);
  ASSERT_FALSE(down.empty());
  // The numbers fit a 1920 by 1080 screen where 1.0 is the last pixel: 0.25 * 1919 = 479.75 rounds
  // to 480, and 0.5 * 1079 = 539.5 rounds to 540.
  EXPECT_EQ(down["x"], 480);
  EXPECT_EQ(down["y"], 540);
  EXPECT_EQ(down["extra"].get<uint64_t>(), kelvaron::kInputMarker);
  // A second witness: the window's message could be right while the X pointer stood elsewhere.
  EXPECT_NE(mouse_location().find("x:480 y:540"), std::string::npos);
  // The press is logged, where it landed is not (on an on-screen keyboard
  // that is what was typed).
  EXPECT_TRUE(host.process.wait_log("click buttons=1"));
  for (const std::string& line : host.process.logs()) {
    // The digits of a time stamp could match by chance, so the search starts at the tag; a line
    // without one is searched whole.
    const size_t tag = line.find("] ");
    const std::string said = tag == std::string::npos ? line : line.substr(tag);  // after the time stamp
    EXPECT_EQ(said.find("0.25"), std::string::npos) << line;
    EXPECT_EQ(said.find("480,540"), std::string::npos) << line;
    EXPECT_EQ(said.find("(480"), std::string::npos) << line;
  }

  from = recorder.event_count();
  controller.process.send(key(0x42, true));
  controller.process.send(key(0x42, false));
  const json keydown = recorded("keydown", from, [](const json& e) { return e["vk"] == 0x42; });
  ASSERT_FALSE(keydown.empty());
  EXPECT_EQ(keydown["extra"].get<uint64_t>(), kelvaron::kInputMarker);
  // The key message carries only a key code; without Shift, 0x42 must come out as a small b.
  EXPECT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == 'b'; }).empty());

  from = recorder.event_count();
  controller.process.send(type_text("\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80"));  // 中文😀
  // U+1F600 needs two UTF-16 units, 0xD83D then 0xDE00. The second is the last unit of the text,
  // so once it is here the list below is complete.
  ASSERT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == 0xDE00; }).empty());
  std::vector<uint32_t> codes;
  for (const json& e : recorded_all("char", from)) codes.push_back(e["code"].get<uint32_t>());
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x4E2D, 0x6587, 0xD83D, 0xDE00}));

  // Letters, digits and Enter go by their keys, Shift held for a capital:
  // the window gets the characters, not bare key strokes.
  from = recorder.event_count();
  controller.process.send(type_text("Ab1\n"));
  // The line feed in the text arrives as a carriage return, the character the Enter key gives. It
  // comes last, so it also marks the end of the text.
  ASSERT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == '\r'; }).empty())
      << "the typed text never arrived";
  codes.clear();
  for (const json& e : recorded_all("char", from)) codes.push_back(e["code"].get<uint32_t>());
  EXPECT_EQ(codes, (std::vector<uint32_t>{'A', 'b', '1', '\r'}));
  // The key code of a letter is its capital in ASCII, so this is the stroke behind the small b.
  EXPECT_FALSE(recorded("keydown", from, [](const json& e) { return e["vk"] == 'B'; }).empty());

  // LockKeys: Caps Lock on, a repeat sends nothing, then off again.
  from = recorder.event_count();
  const auto caps = [](const json& e) { return e["vk"] == VK_CAPITAL; };
  controller.control(14, 1);
  ASSERT_FALSE(recorded("keydown", from, caps).empty());
  controller.control(14, 1);
  controller.control(14, 0);
  // Waiting for one event would find the first press again, so this counts until there are two.
  // The repeat was sent before the switch off.
  ASSERT_TRUE(wait_until([&] {
    size_t n = 0;
    for (const json& e : recorded_all("keydown", from)) n += caps(e) ? 1 : 0;
    return n >= 2;
  }, kSlowMs));
  size_t presses = 0;
  for (const json& e : recorded_all("keydown", from)) presses += caps(e) ? 1 : 0;
  EXPECT_EQ(presses, 2u) << "on, then off: the repeat sent nothing";
}

TEST_F(HostInput, NothingIsInjectedWithoutInputAndTypingStopsAtAKeyPress) {
  // View-only: the click is dropped; after leaving it the next one lands.
  size_t host_from = host.process.event_count();
  controller.control(21, 1);
  ASSERT_FALSE(host.signal(7, [](const json& a) { return a[0] == true; }, kSlowMs, host_from).empty());
  // Taken before the view-only click: had that one leaked through, it would be found first, with x
  // at 192 (0.1 * 1919) and not 1439.
  size_t from = recorder.event_count();
  click(0.1f, 0.1f);
  // The click goes by the host's input thread, the leave by its message
  // worker: the leave waits until the click was dropped.
  ASSERT_TRUE(host.process.wait_log("input: dropped while the session is view-only"));
  host_from = host.process.event_count();
  controller.control(21, 0);
  ASSERT_FALSE(host.signal(7, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty());
  click(0.75f, 0.75f);
  const json down = recorded("lbuttondown", from);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down["x"], 1439) << "the view-only click never arrived";

  // A long text is typed at its pace; a key-up leaves it going, a key-down stops it.
  from = recorder.event_count();
  // Long enough that typing is still going on when the keys below arrive.
  controller.process.send(type_text(std::string(3000, 'x')));
  ASSERT_TRUE(host.process.wait_log("type text: "));
  // Typing must have begun before the keys are sent, or there would be nothing under way to
  // cancel.
  ASSERT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == 'x'; }).empty());
  controller.process.send(key(0x44, false));
  controller.process.send(key(0x44, true));
  ASSERT_TRUE(host.process.wait_log("type text: cancelled by a key press ("));
  size_t cancels = 0;
  for (const std::string& line : host.process.logs()) cancels += line.find("cancelled by a key press") != std::string::npos;
  EXPECT_EQ(cancels, 1u);
  // At the logon screen typed text is a password: the host's log keeps the
  // events but never how many characters came or were left.
  size_t queued = 0;
  for (const std::string& line : host.process.logs()) {
    if (line.find("type text:") == std::string::npos) continue;
    queued += line.find("type text: queued") != std::string::npos;
    // Searched from the message on, since the time stamp before it has digits of its own.
    EXPECT_EQ(line.find_first_of("0123456789", line.find("type text:")), std::string::npos) << line;
  }
  EXPECT_EQ(queued, 1u);
  // Lifts the key pressed above, so that the test doesn't end with it held.
  controller.process.send(key(0x44, false));
}

TEST_F(HostInput, AKeyStillHeldWhenTheSessionEndsIsLetGo) {
  size_t from = recorder.event_count();
  click(0.5f, 0.5f);  // the pointer over the window: X focus follows it
  ASSERT_FALSE(recorded("lbuttondown", from).empty());
  from = recorder.event_count();
  controller.process.send(key(0x43, true));
  ASSERT_FALSE(recorded("keydown", from, [](const json& e) { return e["vk"] == 0x43; }).empty());
  // No key-up was sent, so the one awaited next can only come from the host letting go as the
  // session closes.
  controller.process.send({{"cmd", "close"}});
  const json up = recorded("keyup", from, [](const json& e) { return e["vk"] == 0x43; });
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up["extra"].get<uint64_t>(), kelvaron::kInputMarker);
}

// The id travels in "a" and comes back in the answer, which lets several queries be open at once.
json drop_query(uint32_t id, float x, float y) {
  std::vector<uint8_t> p;
  put32(&p, bits_of(x));
  put32(&p, bits_of(y));
  return {{"cmd", "send"}, {"type", 12}, {"a", id}, {"sub", 7}, {"hex", kelvaron::to_hex(p.data(), p.size())}};
}

TEST_F(HostInput, DropTargetsFollowTheWindowUnderThePoint) {
  const auto answer = [&](uint32_t id, size_t from) {
    return controller.process.wait_event(
        [&](const json& e) {
          // Only the low byte of "sub" is compared; higher bits may be set.
          return e.value("type", 0u) == 12 && (e.value("sub", 0u) & 0xFF) == 8 && e.value("a", 0u) == id;
        },
        kSlowMs, from);
  };
  // The recorder is no desktop: nothing under the point, so the Desktop.
  size_t from = controller.process.event_count();
  controller.process.send(drop_query(1, 0.5f, 0.5f));
  json a = answer(1, from);
  ASSERT_FALSE(a.empty());
  // Kept as the yardstick for the rounds below, because the exact text depends on the machine.
  const std::string desktop = a.value("text", std::string());
  EXPECT_NE(desktop.find("Desktop"), std::string::npos) << desktop;
  EXPECT_TRUE(host.process.wait_log("drop target at (960,540): desktop (nothing under the point)"));

  for (const wchar_t* cls : {L"Progman", L"CabinetWClass"}) {
    ScriptedProcess window;
    ASSERT_TRUE(window.start(L"\"" + exe_dir() + L"\\input_recorder.exe\" --class " + cls));
    ASSERT_FALSE(window.wait_for("ready", kSlowMs).empty());
    // Renewed in each round: both use id 2, and the first round's answer would otherwise pass for
    // the second's.
    from = controller.process.event_count();
    controller.process.send(drop_query(2, 0.5f, 1.0f));
    a = answer(2, from);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.value("text", std::string()), desktop) << kelvaron::wide_to_utf8(cls);
    window.send({{"cmd", "quit"}});
  }
  // Both rounds give the same text, so only the log shows that a folder window and an empty spot
  // were told apart.
  EXPECT_TRUE(host.process.wait_log("drop target at (960,1079): folder"));
  EXPECT_TRUE(host.process.wait_log("drop target at (960,1079): desktop (nothing under the point)"));

  // Outside the picture, NaN, view-only or without files: an empty answer.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  from = controller.process.event_count();
  controller.process.send(drop_query(3, 1.01f, 0.5f));
  // NaN compares false with everything, so a check for "below 0 or above 1" alone would let it
  // through.
  controller.process.send(drop_query(4, nan, 0.5f));
  host.command({{"cmd", "perms"}, {"word", 0x7D}});
  // The controller must have seen the new permissions before query 5 goes out, so that it is
  // judged under them.
  ASSERT_FALSE(controller.process.wait_event([](const json& e) {
    return e.value("kind", -1) == 23 && e.value("value", -1) == 0x7D;
  }).empty());
  controller.process.send(drop_query(5, 0.5f, 0.5f));
  for (uint32_t id : {3u, 4u, 5u}) {
    a = answer(id, from);
    ASSERT_FALSE(a.empty()) << id;
    // Refused queries are still answered, with size 0; the default of -1 makes an answer without a
    // size fail.
    EXPECT_EQ(a.value("size", -1), 0) << id;
  }
}

}  // namespace
}  // namespace kvtest
