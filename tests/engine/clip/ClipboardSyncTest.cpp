/*
 * Runs a host and a controller ClipboardSync against each other in one process, on one engine loop
 * and with the one Windows clipboard between them. A test copies something and calls poll() on a
 * side. The packets then cross the link, pump() on the far side records them in seen, and
 * dispatch() hands them to that side's sync. Other tests skip the link and feed hand-built packets
 * straight in through remote(). Results are read from the recorded packets, the clipboard, the
 * captured log and what a pasting client reports. Sync calls go through engine_.call(), and
 * clipboard changes that depend on the UI loop need it pumped before they can be checked.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <deque>
#include <mutex>

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/clip/ClipWire.h"
#include "core/clip/Clipboard.h"
#include "core/clip/VirtualClipboard.h"
#include "engine/clip/ClipboardSync.h"
#include "support/ClipTestSupport.h"
#include "support/EngineLoop.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SharedLinkPair.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using kvtest::quoted;
using kvtest::run_copier;

namespace {

constexpr uint32_t kMarkerKind = 900;
// 64 bits wide, so products such as 20 * kMiB are computed and compared in 64 bits.
constexpr uint64_t kMiB = 1u << 20;

// What one side's engine received, headers and small payloads only.
struct Seen {
  uint32_t type = 0;
  uint32_t sub = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  // Payload length of the packet, kept even for types whose payload is not copied.
  size_t size = 0;
  std::vector<uint8_t> payload;  // type 5 and 6 only
};

// One end of a session: its ClipboardSync, its link and what its engine loop
// received. The gate holds back type 7 messages the test wants to control.
struct Side {
  ClipboardSync sync;
  std::shared_ptr<Link> link;
  // Passed to on_remote() with each clipboard packet. Atomic because tests set them from their own
  // thread while the engine thread may read them.
  std::atomic<bool> receive{true};
  std::atomic<bool> on{true};
  // Clock given to sync.poll(). It moves only when the fixture's poll() adds kClipPollMs, so
  // timing does not depend on how fast a test runs.
  int64_t now = 1000;
  // Guards seen and held. The gate is called with it locked, so a gate must not call count(), of()
  // or held_count(), which would lock it again.
  std::mutex mutex;
  std::vector<Seen> seen;
  std::function<bool(const Packet&)> gate;  // engine thread
  std::deque<Packet> held;                  // under mutex

  // Counts since the fixture was built. Nothing removes entries from seen, so a second text shows
  // up as 2, not as another 1.
  size_t count(uint32_t type, uint32_t sub) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type && s.sub == sub; }));
  }
  // Returns copies, so the caller can look at them without the lock while the engine thread goes
  // on adding.
  std::vector<Seen> of(uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Seen> out;
    for (const Seen& s : seen) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  size_t held_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }

  // Engine thread.
  void dispatch(Packet& p) {
    if (p.type == static_cast<uint32_t>(PacketType::Clipboard)) {
      sync.on_remote(link, p, receive, on);
    } else if (p.type == static_cast<uint32_t>(PacketType::File)) {
      sync.on_file_packet(link, p);
    }
  }
  // One engine pass for this side. Packets are handled strictly in turn: a packet that is not held
  // back has been dispatched before the next one is recorded, which settle() builds on.
  void pump() {
    std::vector<Packet> batch;
    link->drain(&batch);
    for (Packet& p : batch) {
      Seen s{p.type, p.sub, p.a, p.b, p.payload.size(), {}};
      // Copied, not moved: dispatch() still needs the payload.
      if (p.type == 5 || p.type == 6) s.payload = p.payload;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the gate decides, so of(7) also lists requests that are being held back.
        seen.push_back(std::move(s));
        if (p.type == 7 && gate && gate(p)) {
          held.push_back(std::move(p));
          continue;
        }
      }
      // Called after the lock is released, so the sync code runs without this mutex.
      dispatch(p);
    }
  }
  // Lifts the gate and serves the held packets in the order they came. Call it on the engine
  // thread: pump() then cannot run in between and put a newer packet ahead of them.
  void release() {
    std::deque<Packet> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared under the same lock as the swap, so no packet can be held after the queue has been
      // emptied.
      gate = nullptr;
      taken.swap(held);
    }
    for (Packet& p : taken) dispatch(p);
  }
};

// Builds the packet field by field, so tests can send payloads and ids that the receiver has to
// refuse.
Packet clip_packet(uint32_t sub, uint32_t a, uint32_t b, std::vector<uint8_t> payload) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::Clipboard);
  p.sub = sub;
  p.a = a;
  p.b = b;
  p.payload = std::move(payload);
  return p;
}

// Appends one entry as a kind byte, a four-byte length and the data without a terminator. Kind 1
// with "a" takes 1 + 4 + 1 = 6 bytes.
void add_bundle_entry(std::vector<uint8_t>& out, uint8_t kind, const std::string& data) {
  out.push_back(kind);
  uint8_t len[4];
  put_u32(len, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), data.begin(), data.end());
}

std::string text_of(const Seen& s) { return std::string(s.payload.begin(), s.payload.end()); }

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::clip_ui_up();
    kvtest::clear_clipboard();
    // Both ends run on this computer, and such a peer is ignored unless this is switched on. It is
    // set before the reset() calls below, the order the tests also follow when they change it.
    set_clip_loopback_for_tests("1");
    ASSERT_TRUE(links_.ok);
    host_.link = links_.host;
    controller_.link = links_.controller;
    engine_.call([&] {
      host_.sync.reset();
      controller_.sync.reset();
    });
    // Installed last, because pump() uses the links assigned above.
    engine_.set_pass([this] {
      host_.pump();
      controller_.pump();
    });
  }

  void TearDown() override {
    // The pass goes first, so no late packet reaches a sync that has already ended.
    engine_.set_pass(nullptr);
    engine_.call([&] {
      host_.sync.end();
      controller_.sync.end();
    });
    // Taking an offered object off the clipboard needs the UI loop to run after end(), so this
    // comes before the clipboard is cleared for the next test.
    kvtest::drain_ui();
    kvtest::clear_clipboard();
    set_clip_loopback_for_tests("1");
  }

  // Moves the side's clock on by one full interval before polling, so successive polls are a whole
  // kClipPollMs apart.
  void poll(Side& side, bool allow_files = true) {
    engine_.call([&] {
      side.now += kClipPollMs;
      side.sync.poll(side.link, true, allow_files, side.now);
    });
  }

  // Proves absence: everything `from` sent before this call has reached the
  // other side once the marker has.
  void settle(Side& from, Side& to) {
    // A new number for each call, so a marker left in seen by an earlier settle() cannot end this
    // wait. The first call looks for the pair 900, 1.
    const uint32_t value = ++marker_;
    from.link->send(make_control(kMarkerKind, value));
    ASSERT_TRUE(kvtest::wait_until([&] {
      for (const Seen& s : to.of(6)) {
        if (s.payload.size() == 8 && get_u32(s.payload.data()) == kMarkerKind && get_u32(s.payload.data() + 4) == value)
          return true;
      }
      return false;
    }));
  }

  // Hands the packet directly to on_remote() and returns once it has run. It passes neither the
  // link nor pump(), so it does not appear in seen and no gate can hold it.
  void remote(Side& side, Packet p) { engine_.call([&] { side.sync.on_remote(side.link, p, side.receive, side.on); }); }

  kvtest::SharedLinkPair links_;
  Side host_;
  Side controller_;
  // Declared after the links and both sides, so it is destroyed before them and its loop cannot
  // outlive what the pass uses.
  kvtest::EngineLoop engine_;
  uint32_t marker_ = 0;
};

}  // namespace

TEST_F(ClipboardSyncTest, SameTextTwiceIsSentOnceAndNeverEchoed) {
  ASSERT_EQ(run_copier(L"--text hello"), 0u);
  poll(controller_);
  ASSERT_TRUE(kvtest::wait_until([&] { return host_.count(5, 0) == 1; }));
  EXPECT_EQ(text_of(host_.of(5)[0]), "hello");
  // The host put it on the clipboard at once.
  std::string text;
  ASSERT_TRUE(kvtest::wait_until([&] { return clipboard_get_text(&text) && text == "hello"; }));

  ASSERT_EQ(run_copier(L"--text hello"), 0u);
  poll(controller_);
  // The host is polled too: the text it placed is a clipboard change on its side and is what an
  // echo would be made from.
  poll(host_);
  // One settle() for each direction, since each proves absence only for packets going its way.
  settle(controller_, host_);
  settle(host_, controller_);
  EXPECT_EQ(host_.count(5, 0), 1u) << "the same text copied again is not sent";
  EXPECT_EQ(controller_.count(5, 0), 0u) << "text just received is not sent back";

  // Different text still goes out, so the silence above came from the content being the same and
  // not from a sync that had stopped.
  ASSERT_EQ(run_copier(L"--text world"), 0u);
  poll(controller_);
  ASSERT_TRUE(kvtest::wait_until([&] { return host_.count(5, 0) == 2; }));
}

TEST_F(ClipboardSyncTest, SameComputerPeerIsIgnoredUnlessSwitchedOn) {
  set_clip_loopback_for_tests("");
  engine_.call([&] {
    host_.sync.reset();
    controller_.sync.reset();
  });
  ASSERT_EQ(run_copier(L"--text local"), 0u);
  poll(controller_);
  // Given to the host by hand, so the count below speaks only of what the controller's poll sent.
  remote(host_, make_clip_text("from far"));
  settle(controller_, host_);
  EXPECT_EQ(host_.count(5, 0), 0u);
  std::string text;
  ASSERT_TRUE(clipboard_get_text(&text));
  EXPECT_EQ(text, "local") << "nothing is taken from a peer on this computer";

  set_clip_loopback_for_tests("recv");
  engine_.call([&] {
    host_.sync.reset();
    controller_.sync.reset();
  });
  ASSERT_EQ(run_copier(L"--text again"), 0u);
  poll(controller_);
  remote(host_, make_clip_text("taken"));
  settle(controller_, host_);
  EXPECT_EQ(host_.count(5, 0), 0u) << "\"recv\" never sends";
  ASSERT_TRUE(clipboard_get_text(&text));
  EXPECT_EQ(text, "taken");
}

TEST_F(ClipboardSyncTest, BundlesFromThePeer) {
  kvtest::LogCapture log;
  // The log line names only the size, so the three bad bundles need different sizes to be told
  // apart: 17 * 6 = 102 bytes, 2 * 6 = 12 bytes, and 6 + 5 + 8388609 = 8388620 bytes.
  std::vector<uint8_t> seventeen;
  for (int i = 0; i < 17; ++i) add_bundle_entry(seventeen, 9, "x");
  std::vector<uint8_t> repeated;
  add_bundle_entry(repeated, 1, "a");
  add_bundle_entry(repeated, 1, "b");
  std::vector<uint8_t> oversized;
  add_bundle_entry(oversized, 1, "a");
  add_bundle_entry(oversized, 2, std::string((8u << 20) + 1, 'h'));
  for (const std::vector<uint8_t>* bad : {&seventeen, &repeated, &oversized}) {
    remote(host_, clip_packet(kClipSubBundle, 0, 0, *bad));
    EXPECT_EQ(log.count("clipboard: bad bundle from peer (" + std::to_string(bad->size()) + " bytes)"), 1u);
  }

  const UINT html = RegisterClipboardFormatW(L"HTML Format");
  std::vector<uint8_t> good;
  // An entry of kind 9 does not spoil the bundle. It is left out, so two of the three entries
  // reach the clipboard, and the HTML may come before the text.
  add_bundle_entry(good, 9, "skipped");
  add_bundle_entry(good, 2, "<b>rich</b>");
  add_bundle_entry(good, 1, "rich");
  remote(host_, clip_packet(kClipSubBundle, 0, 0, good));
  ClipBundle now;
  ASSERT_TRUE(clipboard_get_formats(&now, true));
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(IsClipboardFormatAvailable(html));
  EXPECT_EQ(log.count("clipboard: text from peer, with 1 formatted version(s)"), 1u);
  remote(host_, make_clip_text("secret-ish"));
  // Waits for two matches because the line about the formatted bundle begins with the same words.
  ASSERT_TRUE(log.wait_for("clipboard: text from peer", 2));
  // No line about copied text says how long it was.
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("clipboard: text");
    if (at == std::string::npos) continue;
    const std::string said = line.substr(at);  // after the time stamp
    EXPECT_EQ(said.find("bytes"), std::string::npos) << line;
    // "secret-ish" is 10 characters long, so a logged length would show up as this number.
    EXPECT_EQ(said.find("10"), std::string::npos) << line;
  }

  host_.sync.rich_enabled = false;
  std::vector<uint8_t> plain;
  add_bundle_entry(plain, 2, "<i>only text stays</i>");
  add_bundle_entry(plain, 1, "only text stays");
  remote(host_, clip_packet(kClipSubBundle, 0, 0, plain));
  std::string text;
  ASSERT_TRUE(clipboard_get_text(&text));
  EXPECT_EQ(text, "only text stays");
  EXPECT_FALSE(IsClipboardFormatAvailable(html));
  // Windows raises this number whenever the clipboard changes, so an equal value shows that
  // nothing was written, not merely that the content looks the same.
  const DWORD before = GetClipboardSequenceNumber();
  std::vector<uint8_t> no_text;
  add_bundle_entry(no_text, 2, "<p>html alone</p>");
  remote(host_, clip_packet(kClipSubBundle, 0, 0, no_text));
  EXPECT_EQ(GetClipboardSequenceNumber(), before) << "a bundle without text is ignored";
}

TEST_F(ClipboardSyncTest, BundleModeChoosesBundlePictureOrBoth) {
  kvtest::TempDir dir;
  controller_.sync.bundle_mode = true;
  ASSERT_TRUE(kvtest::write_file(dir / L"page.html", "<b>bold</b>"));
  ASSERT_EQ(run_copier(L"--text bold --html-file " + quoted(dir / L"page.html")), 0u);
  poll(controller_);
  // In type 5 packets sub 4 is a bundle, sub 1 a picture and sub 0 plain text.
  ASSERT_TRUE(kvtest::wait_until([&] { return host_.count(5, 4) == 1; }));
  ClipBundle bundle;
  const std::vector<uint8_t> wire = host_.of(5)[0].payload;
  ASSERT_TRUE(bundle_parse(wire.data(), wire.size(), &bundle));
  EXPECT_EQ(bundle.size(), 2u);

  // 2 x 1, 32-bit, one opaque pixel each.
  std::string picture(40, '\0');
  auto* h = reinterpret_cast<uint8_t*>(picture.data());
  put_u32(h, 40);
  put_u32(h + 4, 2);
  put_u32(h + 8, 1);
  put_u16(h + 12, 1);
  put_u16(h + 14, 32);
  // Appending may move the string's buffer, so h must not be used from here on.
  picture += std::string("\x01\x02\x03\xFF\x04\x05\x06\xFF", 8);
  ASSERT_TRUE(kvtest::write_file(dir / L"pic.dib", picture));
  ASSERT_EQ(run_copier(L"--dib-file " + quoted(dir / L"pic.dib")), 0u);
  poll(controller_);
  ASSERT_TRUE(kvtest::wait_until([&] { return host_.count(5, 1) == 1; })) << "a picture alone goes as a picture";

  ASSERT_EQ(run_copier(L"--text caption --dib-file " + quoted(dir / L"pic.dib")), 0u);
  poll(controller_);
  ASSERT_TRUE(kvtest::wait_until([&] { return host_.count(5, 4) == 2; }));
  // The picture count can only be trusted to stay at 1 once everything the controller sent has
  // arrived.
  settle(controller_, host_);
  EXPECT_EQ(host_.count(5, 1), 1u) << "with text, the bundle goes without the picture";
}

TEST_F(ClipboardSyncTest, MalformedFileListsAreRefused) {
  kvtest::LogCapture log;
  const std::vector<ClipItem> one = {{L"a.txt", 1, 0, 0}};
  std::vector<uint8_t> good = file_list_build(one);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> empty(4, 0);
  // Valid entries throughout, so only their number can be the reason for the refusal.
  std::vector<ClipItem> many(4097, ClipItem{L"f", 1, 0, 0});
  std::vector<uint8_t> too_many = file_list_build(many);
  std::vector<uint8_t> long_name(4);
  put_u32(long_name.data(), 1);
  // After the four-byte count comes a 22-byte record, bytes 4 to 25, whose last two bytes hold the
  // name length. The 513 name bytes follow, 4 + 22 + 513 = 539 in all, so the length is truthful
  // and only too large.
  long_name.resize(4 + 22, 0);
  put_u16(long_name.data() + 24, 513);
  long_name.insert(long_name.end(), 513, 'n');
  const struct {
    const char* what;
    uint32_t batch;
    const std::vector<uint8_t>& wire;
  } cases[] = {{"batch 0", 0, good},       {"no entries", 3, empty},    {"4097 entries", 3, too_many},
               {"513-byte name", 3, long_name}, {"trailing bytes", 3, trailing}};
  for (const auto& c : cases) {
    remote(host_, clip_packet(kClipSubFileList, c.batch, 0, c.wire));
    EXPECT_EQ(log.count("clipboard: bad file list from peer (" + std::to_string(c.wire.size()) + " bytes)"), 1u)
        << c.what;
  }
  EXPECT_EQ(log.count("peer offered"), 0u);
}

TEST_F(ClipboardSyncTest, PushedListsFollowTheMode) {
  kvtest::LogCapture log;
  const std::vector<uint8_t> list = file_list_build({{L"pushed.txt", 10, 0, 0x20}, {L"more.txt", 5, 0, 0x20}});
  // Atomic, so the callback may run on a thread other than the test's.
  std::atomic<int> told_files{0};
  std::atomic<uint64_t> told_bytes{0};
  host_.sync.files_placed = [&](int files, uint64_t bytes) {
    told_files = files;
    told_bytes = bytes;
  };
  const struct {
    const char* what;
    bool receive;
    bool on;
    uint32_t flags;
    bool taken;
  } cases[] = {
      {"off takes nothing, not even a pushed list", false, false, kClipListSent, false},
      {"send-only takes a pushed list", false, true, kClipListSent, true},
      {"send-only leaves a copied list", false, true, 0, false},
      {"both ways takes a copied list", true, true, 0, true},
  };
  // The log keeps the lines of earlier cases, so the expected count adds up: 0, 1, 1, 2.
  size_t offered = 0;
  for (const auto& c : cases) {
    // Without this, a list placed by an earlier case would still be there and pass for one taken
    // now.
    kvtest::clear_clipboard();
    host_.receive = c.receive;
    host_.on = c.on;
    remote(host_, clip_packet(kClipSubFileList, 7, c.flags, list));
    if (c.taken) ++offered;
    EXPECT_EQ(log.count("clipboard: peer offered 2 item(s), 2 file(s), 15 bytes"), offered) << c.what;
    // The offered files reach the clipboard through the UI loop, so it has to run before looking,
    // also in the cases where nothing may appear.
    kvtest::drain_ui();
    EXPECT_EQ(IsClipboardFormatAvailable(clip_format_descriptor()) != FALSE, c.taken) << c.what;
  }
  EXPECT_EQ(told_files.load(), 2) << "the pushed list was announced";
  EXPECT_EQ(told_bytes.load(), 15u);
}

TEST_F(ClipboardSyncTest, AnotherProcessPastesAVirtualFileByteExact) {
  kvtest::TempDir dir;
  std::string content(20 * kMiB, '\0');
  // Starts each 4096-byte page with its page number modulo 256: offset 8192 holds 2, offset
  // 1048576 holds 0 again. The 'z' marks the very last byte.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  content[content.size() - 1] = 'z';
  ASSERT_TRUE(kvtest::write_file(dir / L"big.bin", content));
  // The controller serves only once the test has seen the first read's requests.
  controller_.gate = [](const Packet& p) { return p.sub == kClipSubRead; };
  size_t offered = 0;
  engine_.call([&] { offered = controller_.sync.offer_files(controller_.link, {dir / L"big.bin"}, false); });
  ASSERT_EQ(offered, 1u);
  ASSERT_TRUE(kvtest::pump_ui_until([] { return IsClipboardFormatAvailable(clip_format_descriptor()) != FALSE; }));

  bool released = false;
  int64_t four_seen_at = 0;
  size_t held_when_released = 0;
  // Runs again and again while the client pastes. The client's first read, of a single byte,
  // cannot finish until the held requests are released here.
  const kvtest::PasteResult result = kvtest::run_paste(L"--reads 1,1048576", 120000, [&] {
    if (released) return;
    const size_t held = controller_.held_count();
    if (held < 4) return;
    if (!four_seen_at) four_seen_at = static_cast<int64_t>(GetTickCount64());
    // A quiet moment after the fourth shows there is no fifth.
    if (static_cast<int64_t>(GetTickCount64()) - four_seen_at < 300) return;
    held_when_released = held;
    // Goes through the engine loop because release() dispatches to the sync.
    engine_.call([&] { controller_.release(); });
    released = true;
  });
  ASSERT_EQ(result.exit_code, 0u) << result.json.dump();
  EXPECT_EQ(held_when_released, 4u) << "the first Read asks for 8 MiB in four requests";
  const std::vector<Seen> requests = controller_.of(7);
  // More than four is normal by now, since further requests follow as the client reads on through
  // the 20 MiB.
  ASSERT_GE(requests.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].sub, kClipSubRead);
  }
  const nlohmann::json& file = result.json["files"][0];
  EXPECT_EQ(file["read"].get<uint64_t>(), 20 * kMiB);
  EXPECT_EQ(file["sha256"].get<std::string>(), sha256_hex(content.data(), content.size()));
  EXPECT_EQ(result.json["items"][0]["name"].get<std::string>(), "big.bin");

  // Both ends report the same paste: taken is 0 on the side that pasted and 1 on the side whose
  // file was read, where path and bytes are checked too.
  std::vector<ClipFileEvent> pasted, taken;
  engine_.call([&] {
    host_.sync.take_file_events(&pasted);
    controller_.sync.take_file_events(&taken);
  });
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].taken, 0);
  EXPECT_EQ(pasted[0].name, L"big.bin");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].taken, 1);
  EXPECT_EQ(taken[0].path, dir / L"big.bin");
  EXPECT_EQ(taken[0].bytes, 20 * kMiB);

  // Only the host is ended, as it is the side that put the virtual file on the clipboard.
  engine_.call([&] { host_.sync.end(); });
  kvtest::drain_ui();
  EXPECT_FALSE(IsClipboardFormatAvailable(clip_format_descriptor())) << "after end the object is off the clipboard";
}

TEST_F(ClipboardSyncTest, DataAtAWrongOffsetFailsTheNextRead) {
  // A scripted peer: the controller's end offers by hand and answers by hand.
  controller_.gate = [](const Packet& p) { return p.sub == kClipSubRead; };
  controller_.link->send(clip_packet(kClipSubFileList, 9, 0, file_list_build({{L"x.bin", 20 * kMiB, 0, 0x20}})));
  ASSERT_TRUE(kvtest::pump_ui_until([] { return IsClipboardFormatAvailable(clip_format_descriptor()) != FALSE; }));
  const std::vector<uint8_t> chunk(65536, 'k');
  int step = 0;
  // The read size equals the chunk size, so the first good chunk completes exactly one read.
  const kvtest::PasteResult result = kvtest::run_paste(L"--reads 65536", 120000, [&] {
    const size_t held = controller_.held_count();
    if (step == 0 && held >= 4) {
      // The first Read asked for 8 MiB; give it its first 64 KiB.
      uint32_t stream = 0;
      {
        std::lock_guard<std::mutex> lock(controller_.mutex);
        stream = controller_.held.front().a;
      }
      controller_.link->send(make_clip_chunk(stream, 0, chunk.data(), chunk.size()));
      step = 1;
    } else if (step == 1 && held >= 5) {
      // Having read it, the client keeps the window full with a fifth request:
      // now data arrives at the wrong offset.
      uint32_t stream = 0;
      {
        std::lock_guard<std::mutex> lock(controller_.mutex);
        // Held packets are not taken out, so the front is still the very first request and both
        // chunks go to the same stream.
        stream = controller_.held.front().a;
      }
      // The stream has had bytes 0 to 65535, so 65536 is the next offset due. This chunk claims
      // 131072.
      controller_.link->send(make_clip_chunk(stream, 2 * chunk.size(), chunk.data(), chunk.size()));
      step = 2;
    }
  });
  ASSERT_FALSE(result.json.is_null());
  const nlohmann::json& file = result.json["files"][0];
  EXPECT_EQ(file["read"].get<uint64_t>(), 65536u) << "the good first chunk was read";
  // One read that succeeded and one that failed. The byte count above stays at one chunk, so
  // nothing of the misplaced data was handed out.
  EXPECT_EQ(file["reads"].get<uint64_t>(), 2u);
  EXPECT_EQ(file["result"].get<std::string>(), "0x8003001e") << "the next Read gives STG_E_READFAULT";
  EXPECT_EQ(result.exit_code, 1u);
}
