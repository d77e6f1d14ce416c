/*
 * Gives engine tests control over time, a record of the engine's signals, and a peer to talk to. A
 * test typically installs a JumpClock, prepares settings with ControllerSetup, attaches an
 * EngineLog before the start, and lets the engine dial a LocalHost that serve() has made ready.
 * EngineLog is filled while the UI thread is pumped, so its waits pump messages, whereas
 * LocalHost's waits poll, because its link is accepted on a separate thread. The remaining helpers
 * make a window, read back a screen pixel and produce encoded pictures to send.
 */
#include "support/SessionTestSupport.h"

#include <algorithm>

#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "core/store/TrustStore.h"
#include "media/encode/VpxBackend.h"
#include "support/LinkTestSupport.h"
#include "support/Loopback.h"
#include "support/MediaTestSupport.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"

namespace kvtest {

JumpClock::JumpClock() { kelvaron::set_engine_clock_for_tests(this); }

// The engine must have finished with this clock by now, since it was handed a plain pointer to the
// object.
JumpClock::~JumpClock() { kelvaron::set_engine_clock_for_tests(nullptr); }

// The offset still counts after this. Stopped at 5000 with an offset of 300, the clock reads 5300
// until something advances it.
void JumpClock::stop_time() { stopped_at_ = kelvaron::now_ms(); }

int64_t JumpClock::now() {
  const int64_t stopped = stopped_at_.load();
  return (stopped != 0 ? stopped : kelvaron::now_ms()) + offset_.load();
}

// A pause of 2000 returns after a sleep of about a millisecond, with now() reading 2000 more. The
// short real sleep keeps a retry loop from spinning. A pause asked for when running is already
// false is recorded too, but moves no time.
void JumpClock::pause(int64_t ms, const std::atomic<bool>& running) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(ms);
  }
  if (running.load()) offset_ += ms;
  Sleep(1);
}

std::vector<int64_t> JumpClock::pauses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauses_;
}

bool more_passes(JumpClock& clock, const LogCapture& lines, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Counted before the clock moves. Counting afterwards could include the very line this step
    // caused, and the wait would then want one more that does not come.
    const size_t seen = lines.count("hud fps=");
    clock.advance(kelvaron::kHudPeriodMs);
    if (!lines.wait_for("hud fps=", seen + 1, 60000)) return false;
  }
  return true;
}

bool passes_until(JumpClock& clock, const LogCapture& lines, const std::string& line, size_t count, int limit) {
  // When the line is already there often enough, the clock is not moved at all. The count is taken
  // again after the loop, so a line logged during the last allowed pass still counts.
  for (int i = 0; i < limit && lines.count(line) < count; ++i) {
    if (!more_passes(clock, lines, 1)) return false;
  }
  return lines.count(line) >= count;
}

// The slots capture this, so the object must stay at the same address while they are connected.
EngineLog::EngineLog(kelvaron::SessionEngine& engine) : engine_(engine) {
  connections_.push_back(engine.state_changed.connect([this](int s) { states.push_back(s); }));
  connections_.push_back(engine.status_text.connect([this](const std::wstring& t) { statuses.push_back(t); }));
  connections_.push_back(engine.ended.connect([this](const std::wstring& t) { ended.push_back(t); }));
  connections_.push_back(engine.identity_first_seen.connect(
      [this](const std::wstring& key, const std::wstring& fp) { first_seen.emplace_back(key, fp); }));
  connections_.push_back(engine.identity_changed.connect(
      [this](const std::wstring& key, const std::wstring& fp) { changed.emplace_back(key, fp); }));
  connections_.push_back(
      engine.session_summary.connect([this](uint32_t, uint64_t, int, int n) {
        ++summaries;
        reconnects = n;
      }));
  connections_.push_back(engine.host_name.connect([this](const std::wstring& n) { host_names.push_back(n); }));
}

bool EngineLog::wait_finished(int timeout_ms) {
  // Comparing ends with starts keeps an earlier session's end from passing for the latest one:
  // after a second start the counts are 1 and 2 until that session ends too.
  if (!pump_ui_until([this] { return engine_.ends() == engine_.starts() && engine_.end_code() != 0; },
                     static_cast<DWORD>(timeout_ms)))
    return false;
  // The order matters: once the engine thread is joined it can post nothing more, so the drain
  // that follows misses nothing.
  engine_.stop();
  return drain_ui();
}

bool EngineLog::wait_connected(int timeout_ms) {
  // Searches the whole record, so a Connected that has already been left again, or that came from
  // an earlier session, also satisfies the wait.
  return pump_ui_until(
      [this] { return std::find(states.begin(), states.end(), kelvaron::SessionEngine::Connected) != states.end(); },
      static_cast<DWORD>(timeout_ms));
}

bool EngineLog::saw_status(const std::wstring& text) const {
  return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

// api is declared before the two overrides, so its base address exists when api_env_ is
// initialised, and the overrides are undone before the server goes away.
ControllerSetup::ControllerSetup(const std::string& relay, nlohmann::json api_opts)
    : api(std::move(api_opts)),
      api_env_(L"KELVARON_API", kelvaron::utf8_to_wide(api.base())),
      token_env_(L"KELVARON_TEST_ACCOUNT_TOKEN", L"test-token") {
  kelvaron::Settings settings = kelvaron::load_settings();
  settings.relay = relay.empty() ? 0 : 1;
  if (!relay.empty()) settings.relay_server = relay;
  kelvaron::save_settings(settings);
  // Test hosts listen on ports the system hands out again with new keys: a
  // host pinned by an earlier test at the same address is not this one.
  kelvaron::TrustStore& trust = kelvaron::TrustStore::instance();
  for (const kelvaron::TrustStore::Entry& host : trust.snapshot_hosts()) {
    if (host.key.rfind("127.", 0) == 0) trust.forget_host(host.key);
  }
}

size_t ControllerSetup::ticket_requests() { return api.requests("POST /api/v1/connect/ticket").size(); }

LocalHost::LocalHost() {
  winsock_up();
  if (link_.listen(0)) port_ = link_.listen_port();
  link_.set_answer_pings(true);
}

// close() joins the serving thread first, since that thread uses link_ and connected_.
LocalHost::~LocalHost() {
  close();
  link_.stop_pending();
}

// Can be called again for a reconnect. It first joins the previous serving thread, which may take
// up to that thread's 60 second limit if nobody connected, and then clears the earlier packets so
// that waits count from the new connection.
void LocalHost::serve() {
  if (server_.joinable()) server_.join();
  connected_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  server_ = std::thread([this] {
    int taken = 0;
    wait_until(
        [&] {
          link_.accept_one(false);
          taken = link_.take_pending();
          return taken == 1;
        },
        60000);
    if (taken != 1) return;
    link_.start_io([](kelvaron::LinkEvent) {});
    // Set last, so a successful wait_connected also means that I/O has been started.
    connected_ = true;
  });
}

bool LocalHost::wait_connected(int timeout_ms) {
  return wait_until([this] { return connected_.load(); }, timeout_ms);
}

// Call this after wait_connected. The Hello goes out before the HostState, which describes a
// single 1280x720 display.
void LocalHost::admit(uint32_t caps, const std::string& name) {
  send(kelvaron::make_hello(caps, 7, name));
  kelvaron::DisplayEntry d;
  d.width = 1280;
  d.height = 720;
  d.flags = kelvaron::kDisplayPrimary | kelvaron::kDisplayShown | 8;
  d.name = "Test Monitor";
  send(kelvaron::make_host_state({d}, 0));
}

bool LocalHost::send(kelvaron::Packet&& message) { return link_.send(std::move(message)); }

void LocalHost::close() {
  // Joined before the link is closed, because the thread may still be accepting on it. Without a
  // client this blocks until the accept loop gives up.
  if (server_.joinable()) server_.join();
  link_.close();
  connected_ = false;
}

// Moves what has arrived from the link's two queues into received_. Order holds within each queue
// but not between them: input is appended after the rest of the batch, even if it came first.
void LocalHost::collect() {
  std::vector<kelvaron::Packet> batch;
  std::vector<kelvaron::Packet> input;
  link_.drain(&batch);
  link_.take_input(&input, 0);  // Pointer, Key and TypeText wait in their own queue
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : batch) received_.push_back(std::move(p));
  for (auto& p : input) received_.push_back(std::move(p));
}

std::vector<kelvaron::Packet> LocalHost::received() {
  collect();
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<uint32_t> LocalHost::control_values(uint32_t kind) {
  std::vector<uint32_t> values;
  for (const auto& p : received()) {
    uint32_t k = 0;
    uint32_t v = 0;
    // Packets that are not control messages fail to read and are skipped.
    if (kelvaron::read_control(p, &k, &v) && k == kind) values.push_back(v);
  }
  return values;
}

bool LocalHost::wait_control(uint32_t kind, size_t count, int timeout_ms) {
  // Counts everything since the last serve(), not since this call. A wait for 2 is met by one
  // message from before the call and one after it.
  return wait_until([&] { return control_values(kind).size() >= count; }, timeout_ms);
}

bool LocalHost::wait_type(uint32_t type, size_t count, int timeout_ms) {
  return wait_until(
      [&] {
        size_t n = 0;
        for (const auto& p : received()) n += p.type == type;
        return n >= count;
      },
      timeout_ms);
}

SessionWindow::SessionWindow(int x, int y, int width, int height) {
  // A static initialiser registers the class once per process, since registering the same name
  // again would fail.
  static const ATOM kClass = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaronTestSessionWindow";
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassW(&wc);
  }();
  (void)kClass;
  hwnd_ = CreateWindowExW(0, L"KelvaronTestSessionWindow", L"session", WS_POPUP | WS_VISIBLE, x, y, width, height,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

SessionWindow::~SessionWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
}

// Copies the pixel into a 1x1 32-bit bitmap whose memory can be read directly. If the bitmap
// cannot be made the result is {0, 0, 0}, the same as for a black pixel.
std::array<uint8_t, 3> screen_pixel(int x, int y) {
  std::array<uint8_t, 3> out{};
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 1;
  bi.bmiHeader.biHeight = -1;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, 1, 1, screen, x, y, SRCCOPY);
    // GDI may batch the BitBlt, so it has to be flushed before the bitmap's memory is read.
    GdiFlush();
    const uint8_t* px = static_cast<const uint8_t*>(bits);
    out = {px[0], px[1], px[2]};
    // A bitmap must not be selected into a device context when it is deleted.
    SelectObject(memory, old);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return out;
}

// Returns fewer than count pictures, possibly none, when the encoder fails, so callers should
// check the size.
std::vector<std::vector<uint8_t>> vp9_bars(int width, int height, int count) {
  kelvaron::VpxBackend encoder;
  kelvaron::EncoderConfig config;
  config.width = static_cast<uint32_t>(width);
  config.height = static_cast<uint32_t>(height);
  config.bitrate = 4000000;
  config.fps = 30;
  config.flags = kelvaron::kCapVp9;
  std::vector<std::vector<uint8_t>> frames;
  if (!encoder.open(config)) return frames;
  std::vector<uint8_t> picture = colour_bars(width, height);
  for (int i = 0; i < count; ++i) {
    // A small moving mark keeps the inter frames from being empty.
    const int x = (i * 2) % width;
    // The mark sits in the top row, 4 bytes per pixel: picture 3 changes x = 6, byte 24. Earlier
    // marks stay, because the same buffer is reused. At width 640, picture 320 is back at x = 0
    // and flips that byte to its first value.
    uint8_t* px = picture.data() + (size_t{0} * width + x) * 4;
    px[0] ^= 0xff;
    std::vector<uint8_t> out;
    if (encoder.encode(picture.data(), width * 4, &out, nullptr) != kelvaron::kEncodeDone || out.empty()) break;
    frames.push_back(std::move(out));
  }
  return frames;
}

kelvaron::Packet video_packet(uint32_t codec, uint32_t width, uint32_t height, const std::vector<uint8_t>& payload,
                              bool is_444) {
  return kelvaron::make_video(static_cast<uint8_t>(codec), is_444, false, width, height, payload.data(),
                              payload.size());
}

namespace {

// The profile is created in SetUp and dropped in TearDown, so it spans the tests rather than the
// life of this object. Google Test deletes registered environments itself, hence the bare new
// below.
class OneProfile : public ::testing::Environment {
 public:
  void SetUp() override { profile_ = std::make_unique<ProfileScope>(); }
  void TearDown() override { profile_.reset(); }

 private:
  std::unique_ptr<ProfileScope> profile_;
};

}  // namespace

::testing::Environment* one_profile_per_executable() { return new OneProfile; }

// 40 + 2 + 1 gives the 43 characters; tag 'a' ends the text in "-_a".
std::string ticket_text(char tag) { return std::string(40, 'T') + "-_" + tag; }

}  // namespace kvtest
