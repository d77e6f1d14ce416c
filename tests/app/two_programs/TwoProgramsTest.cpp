// Two copies of the real program, driven through their windows as a person
// uses them: the host (kelvaron.exe in its tray) in a Wine prefix and on an X
// display of its own, under a full-screen window of colour blocks that
// records the input it gets; the controller (kelvaron.exe) in this test's
// prefix and display. The pointer and the keyboard are X's own (xdotool), and
// what the session window shows is read from the X server's screen, never
// from the program's state. tests/fixtures/e2e/run.sh sets up the host side.
//
// The screenshots go to build-test/e2e/ as artefacts.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/base/DataDir.h"
#include "core/base/Hash.h"
#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "media/present/FitRect.h"
#include "support/ColourWindow.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/ProfileScope.h"
#include "support/ScriptedProcess.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/UiCanvas.h"

using nlohmann::json;

namespace kvtest {
namespace {

constexpr char kHostCode[] = "314159265";
constexpr char kHostPassword[] = "Kv2Programs!";
constexpr int kStepMs = 60000;
constexpr int kColourTolerance = 48;  // what the video codec may change in a flat block
// Points of the controller's windows, from their top-left corner, at 96 DPI.
constexpr int kCodeFieldX = 560, kCodeFieldY = 122;
constexpr int kPasswordFieldX = 600, kPasswordFieldY = 177;
constexpr int kConnectButtonX = 694, kConnectButtonY = 122;
constexpr int kAcceptFromRight = 60, kAcceptFromBottom = 30;
// The chat tool's centre in the session window's client area: from the
// right edge, past the caption buttons and three tools, and from the top.
constexpr int kChatToolFromRight = 267, kChatToolY = 22;
// Accent pixels in the host's chat row that show the line sent there, and
// the columns they span: "● 对方：kv chat line 7" has about 240 over 124, the
// "● 对方：" of any unread line alone about 70 over 40, the grey "no
// messages" none.
constexpr int kChatRowAccent = 160;
constexpr int kChatRowWidth = 100;
// Changes of the host's frame code the session window must show in 4 s (the
// host paints about 60 a second).
constexpr int kPaceChanges = 12;

std::string env(const char* name) { return kelvaron::get_env(name); }

// Notes a step of the test with the seconds since it began, for the record.
void step(const char* what) {
  static const ULONGLONG start = GetTickCount64();
  printf("[%6.1f s] %s\n", static_cast<double>(GetTickCount64() - start) / 1000.0, what);
  fflush(stdout);
}

// A Windows path under Z: as the Linux path it names.
std::string unix_path(const std::wstring& windows) {
  std::wstring p = windows;
  if (p.size() >= 2 && (p[0] == L'Z' || p[0] == L'z') && p[1] == L':') p = p.substr(2);
  std::replace(p.begin(), p.end(), L'\\', L'/');
  return kelvaron::wide_to_utf8(p);
}

// A Linux path as Windows sees it through drive Z:.
std::wstring z_path(const std::string& linux_path) {
  std::wstring p = kelvaron::utf8_to_wide(linux_path);
  std::replace(p.begin(), p.end(), L'/', L'\\');
  return L"Z:" + p;
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

// Whether two paths name one folder (Wine follows the links of a prefix's
// user folders, which point into the Linux home folder by default). The
// file index is the Linux inode; the volume serial differs between drive C:
// and Z: for one folder, and is not compared.
bool same_folder(const std::wstring& a, const std::wstring& b) {
  const auto id = [](const std::wstring& path) -> std::optional<std::array<DWORD, 2>> {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::array<DWORD, 2>{info.nFileIndexHigh, info.nFileIndexLow};
  };
  const auto ia = id(a), ib = id(b);
  return ia && ib && *ia == *ib;
}

std::string file_sha256(const std::wstring& path) {
  const std::string bytes = read_file(path);
  return bytes.empty() ? std::string() : kelvaron::sha256_hex(bytes.data(), bytes.size());
}

// xdotool and import on a display, through tests/fixtures/e2e/xdo.sh.
class XTools {
 public:
  bool start() { return process_.start_unix(kelvaron::utf8_to_wide(env("KELVARON_E2E_XDO")), L""); }
  json run(const std::string& display, const std::vector<std::string>& argv) {
    const size_t from = process_.event_count();
    if (!process_.send(json{{"display", display}, {"argv", argv}})) return json::object();
    return process_.wait_for("done", kStepMs, from);
  }
  // Sends a request without waiting; finish waits for its answer.
  size_t begin(const std::string& display, const std::vector<std::string>& argv) {
    const size_t from = process_.event_count();
    process_.send(json{{"display", display}, {"argv", argv}});
    return from;
  }
  json finish(size_t from) { return process_.wait_for("done", kStepMs, from); }
  bool ok(const std::string& display, const std::vector<std::string>& argv) {
    return run(display, argv).value("rc", -1) == 0;
  }

 private:
  ScriptedProcess process_;
};

// The average colour {R, G, B} of a square around a point of a picture.
std::array<int, 3> average(const Pixels& shot, int cx, int cy, int half) {
  long sum[3] = {0, 0, 0};
  long n = 0;
  for (int y = std::max(0, cy - half); y <= std::min<int>(shot.height - 1, cy + half); ++y) {
    for (int x = std::max(0, cx - half); x <= std::min<int>(shot.width - 1, cx + half); ++x) {
      const uint32_t p = shot.at(x, y);
      sum[0] += (p >> 16) & 0xFF;
      sum[1] += (p >> 8) & 0xFF;
      sum[2] += p & 0xFF;
      ++n;
    }
  }
  if (n == 0) return {-1, -1, -1};
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

bool near_colour(const std::array<int, 3>& got, const std::array<uint8_t, 3>& want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - static_cast<int>(want[i])) > tolerance) return false;
  return true;
}

RECT window_rect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}


// Reads the host's eight-cell frame code (input_recorder's "animate", a
// column at the left edge, beside the host's own windows) where the session
// window shows it: the cells' centres are mapped from the host's screen into
// the picture's rectangle on this screen, read in one grab of this screen and
// taken as white above mid-grey. -1 when the grab fails.
class CodeReader {
 public:
  CodeReader(const RECT& picture, int host_w, int host_h) {
    const float sx = static_cast<float>(picture.right - picture.left) / static_cast<float>(host_w);
    const float sy = static_cast<float>(picture.bottom - picture.top) / static_cast<float>(host_h);
    for (int i = 0; i < 8; ++i) {
      points_[i].x = picture.left + static_cast<LONG>(std::lround(60.0f * sx));
      points_[i].y = picture.top + static_cast<LONG>(std::lround((84.0f + 80.0f * static_cast<float>(i)) * sy));
    }
    left_ = points_[0].x;
    top_ = points_[0].y;
    height_ = points_[7].y - top_ + 1;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 1;
    bi.bmiHeader.biHeight = -height_;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    screen_ = GetDC(nullptr);
    memory_ = CreateCompatibleDC(screen_);
    bitmap_ = CreateDIBSection(screen_, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    old_ = SelectObject(memory_, bitmap_);
  }
  ~CodeReader() {
    SelectObject(memory_, old_);
    DeleteObject(bitmap_);
    DeleteDC(memory_);
    ReleaseDC(nullptr, screen_);
  }
  int read() {
    if (!bits_ || !BitBlt(memory_, 0, 0, 1, height_, screen_, left_, top_, SRCCOPY)) return -1;
    GdiFlush();
    int value = 0;
    for (int i = 0; i < 8; ++i) {
      const uint32_t p = bits_[points_[i].y - top_];
      const int grey = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
      value = value << 1 | (grey > 128 ? 1 : 0);
    }
    return value;
  }

 private:
  POINT points_[8]{};
  LONG left_ = 0, top_ = 0, height_ = 1;
  HDC screen_ = nullptr, memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  uint32_t* bits_ = nullptr;
};

class TwoPrograms : public ::testing::Test {
 protected:
  TwoPrograms()
      : attest_(L"KELVARON_RELAY_ATTEST_PUB", kelvaron::utf8_to_wide(fixture_attest_key())),
        no_tunnel_(L"KELVARON_RELAY_WS", L"off"),
        silent_(L"KELVARON_LAN_SILENT", L"1"),
        no_lan_(L"KELVARON_NO_LAN", L"1"),
        no_consent_(L"KELVARON_NO_LEGAL_PROMPT", L"1"),
        no_probe_(L"KELVARON_NO_CAPS_PROBE", L"1"),
        no_sound_(L"KELVARON_NO_SOUND", L"1"),
        no_wallpaper_(L"KELVARON_NO_WALLPAPER", L"1"),
        controller_key_(kelvaron::IdentityKey::load_or_create(controller_profile_.dir() + L"\\identity.key")),
        setup_(relay_.text(),
               json{{"keys", json::array({host_.identity, kelvaron::to_hex(controller_key_->public_key().data(),
                                                                           controller_key_->public_key().size())})}}) {}

  void SetUp() override {
    if (env("KELVARON_E2E_LAUNCHER").empty() || env("KELVARON_E2E_XDO").empty())
      GTEST_SKIP() << "needs the host prefix of tests/fixtures/e2e/run.sh";
    host_display_ = env("KELVARON_E2E_HOST_DISPLAY");
    host_prefix_ = env("KELVARON_E2E_HOST_PREFIX");
    own_display_ = env("DISPLAY");
    shots_ = exe_dir() + L"\\..\\e2e";
    CreateDirectoryW(shots_.c_str(), nullptr);
    ASSERT_TRUE(relay_.ok());
    ASSERT_TRUE(x_.start()) << "the X tools did not start";
  }

  void TearDown() override {
    if (HasFailure()) {
      shoot(own_display_, L"failed-controller.png");
      shoot(host_display_, L"failed-host.png");
      for (const auto& [who, process] : {std::pair<const char*, ScriptedProcess*>{"controller", &controller_},
                                         std::pair<const char*, ScriptedProcess*>{"host", &host_process_}}) {
        // The heads-up lines come every second: the rest tells the story.
        std::vector<std::string> lines;
        for (const std::string& line : process->logs())
          if (line.find("] SessionEngineTick.cpp") == std::string::npos && line.find("session controls:") == std::string::npos)
            lines.push_back(line);
        const size_t first = lines.size() > 150 ? lines.size() - 150 : 0;
        for (size_t i = first; i < lines.size(); ++i) printf("%s| %s\n", who, lines[i].c_str());
      }
    }
    step("tear down");
    controller_.kill();
    // The host program reads no input: it is ended by its profile's name,
    // which only its command line holds.
    x_.run("", {"end", kelvaron::wide_to_utf8(host_.profile_name())});
    host_process_.kill();
    screen_.kill();
  }

  // A screenshot of a whole X display into build-test/e2e/.
  Pixels shoot(const std::string& display, const std::wstring& name) {
    const std::wstring path = shots_ + L"\\" + name;
    DeleteFileW(path.c_str());
    if (!x_.ok(display, {"import", "-window", "root", unix_path(path)})) return {};
    return decode_png(path);
  }

  // Starts kelvaron.exe in this prefix with the controller's profile.
  bool start_controller() {
    return controller_.start(L"\"" + exe_dir() + L"\\kelvaron.exe\" --profile " + kelvaron::profile_name());
  }

  // A second launch of the controller's program, handing its command over.
  bool hand_over(const std::wstring& arguments) {
    const std::optional<DWORD> rc = run_process(
        L"\"" + exe_dir() + L"\\kelvaron.exe\" --profile " + kelvaron::profile_name() + L" " + arguments, kStepMs);
    return rc.has_value();
  }

  bool start_host() {
    kelvaron::DeviceCodeFile code;
    code.code = kHostCode;
    code.confirmed = true;
    if (!kelvaron::save_device_code_at(host_.profile_dir() + L"\\device.id", code)) return false;
    if (!host_.save_settings({{"relay", 1},
                              {"relay_server", relay_.text()},
                              {"password_enc", HostProgram::protect(kHostPassword)},
                              {"auth_mode", 0},
                              {"perms", 127}}))
      return false;
    const std::wstring launcher = kelvaron::utf8_to_wide(env("KELVARON_E2E_LAUNCHER"));
    if (!host_process_.start_unix(launcher, L"\"" + exe_dir() + L"\\kelvaron.exe\" --tray --profile " +
                                                host_.profile_name()))
      return false;
    if (!relay_.wait_for([](FakeRelay& r) { return r.state()["regs"].contains(kHostCode); })) return false;
    // The host's screen: a window of colour blocks above everything.
    if (!screen_.start_unix(launcher, L"\"" + exe_dir() + L"\\input_recorder.exe\" --blocks 1")) return false;
    screen_ready_ = screen_.wait_for("ready", kStepMs);
    return !screen_ready_.empty();
  }

  // The events of the host's screen window with this message from `from` on.
  std::vector<json> recorded(const std::string& msg, size_t from) {
    std::vector<json> out;
    const std::vector<json> all = screen_.events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].value("msg", std::string()) == msg) out.push_back(all[i]);
    return out;
  }

  HWND session_window() const { return FindWindowW(L"KelvaronSession", nullptr); }
  HWND session_view() const {
    const HWND session = session_window();
    return session ? FindWindowExW(session, nullptr, L"KelvaronRemoteView", nullptr) : nullptr;
  }

  // Where the host's picture lies on this screen: the view's rectangle with
  // the picture fitted into it.
  RECT picture_on_screen() {
    const RECT view = window_rect(session_view());
    const float hw = static_cast<float>(screen_ready_.value("w", 1280));
    const float hh = static_cast<float>(screen_ready_.value("h", 720));
    const kelvaron::FitRectF f = kelvaron::fit_rect(static_cast<float>(view.right - view.left),
                                                    static_cast<float>(view.bottom - view.top), hw, hh, 0, 0, 0);
    return RECT{view.left + static_cast<LONG>(std::lround(f.x)), view.top + static_cast<LONG>(std::lround(f.y)),
                view.left + static_cast<LONG>(std::lround(f.x + f.width)),
                view.top + static_cast<LONG>(std::lround(f.y + f.height))};
  }

  // Whether a screenshot shows the four colour blocks inside `r`, sampled
  // where the host's own windows leave them free: its main window comes up
  // over the middle when a controller comes in, its session panel at the
  // bottom right.
  static bool shows_blocks(const Pixels& shot, const RECT& r) {
    if (shot.empty() || r.right - r.left < 40 || r.bottom - r.top < 40) return false;
    static constexpr float kAt[4][2] = {{0.1f, 0.25f}, {0.9f, 0.2f}, {0.1f, 0.75f}, {0.6f, 0.94f}};
    const float w = static_cast<float>(r.right - r.left);
    const float h = static_cast<float>(r.bottom - r.top);
    for (int q = 0; q < 4; ++q) {
      const int cx = r.left + static_cast<int>(kAt[q][0] * w);
      const int cy = r.top + static_cast<int>(kAt[q][1] * h);
      if (!near_colour(average(shot, cx, cy, 6), ColourWindow::kBlocks[q], kColourTolerance)) return false;
    }
    return true;
  }

  // The chat row of the host's panel, at the bottom right of its screen.
  RECT host_chat_row() const {
    const int w = screen_ready_.value("w", 1280), h = screen_ready_.value("h", 720);
    return RECT{w - 340, h - 100, w - 100, h - 75};
  }
  // The pixels of the accent colour (an unread chat line's) inside `r`, and
  // the columns from the first to the last one that holds any.
  struct Accent {
    int pixels = 0;
    int width = 0;
  };
  static Accent accent_pixels(const Pixels& shot, const RECT& r) {
    Accent a;
    int first = -1, last = -1;
    for (int y = std::max<LONG>(0, r.top); y < std::min<LONG>(shot.height, r.bottom); ++y) {
      for (int x = std::max<LONG>(0, r.left); x < std::min<LONG>(shot.width, r.right); ++x) {
        const uint32_t p = shot.at(x, y);
        const int red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
        if (blue > 150 && blue > red + 40 && blue > green + 40) {
          ++a.pixels;
          if (first < 0 || x < first) first = x;
          last = std::max(last, x);
        }
      }
    }
    a.width = first < 0 ? 0 : last - first + 1;
    return a;
  }

  // Moves X's pointer to a screen point of this display and clicks there.
  bool click(int x, int y) {
    return x_.ok(own_display_, {"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) &&
           x_.ok(own_display_, {"xdotool", "click", "1"});
  }
  bool type(const std::string& text) {
    return x_.ok(own_display_, {"xdotool", "type", "--delay", "40", text});
  }
  bool key(const std::string& name) { return x_.ok(own_display_, {"xdotool", "key", name}); }

  EnvOverride attest_, no_tunnel_, silent_, no_lan_, no_consent_, no_probe_, no_sound_, no_wallpaper_;
  FakeRelay relay_;
  HostProgram host_;  // its profile first: the controller's becomes this process's
  ProfileScope controller_profile_;
  std::unique_ptr<kelvaron::IdentityKey> controller_key_;
  ControllerSetup setup_;
  XTools x_;
  ScriptedProcess host_process_;
  ScriptedProcess screen_;
  ScriptedProcess controller_;
  json screen_ready_;
  std::string host_display_, host_prefix_, own_display_;
  std::wstring shots_;
};

// The session records of a data folder's history.json.
json history_of(const std::wstring& folder) {
  json parsed = json::parse(read_file(folder + L"\\history.json"), nullptr, false);
  if (parsed.is_object() && parsed.contains("sessions")) return parsed["sessions"];
  return parsed.is_array() ? parsed : json::array();
}

bool lists_session(const json& history, bool outgoing) {
  for (const json& h : history)
    if (h.value("outgoing", !outgoing) == outgoing) return true;
  return false;
}

// The characters the host's screen window received from event `from` on.
std::string typed_since(ScriptedProcess& screen, size_t from) {
  std::string text;
  const std::vector<json> all = screen.events();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].value("msg", std::string()) == "char") text.push_back(static_cast<char>(all[i].value("code", 0)));
  return text;
}

TEST_F(TwoPrograms, ASessionThroughTheWindows) {
  step("start");
  ASSERT_TRUE(start_host()) << "the host program and its screen did not come up";
  step("host up");
  ASSERT_TRUE(start_controller());
  HWND main_window = nullptr;
  for (int i = 0; i < 600 && !(main_window = FindWindowW(L"KelvaronMain", nullptr)); ++i) Sleep(100);
  ASSERT_NE(main_window, nullptr) << "the controller's main window never opened";

  // The connect card, as a person fills it in: the code, the password, Enter.
  // The window is drawn once the program has set up: its connect button's
  // blue is on the screen.
  RECT m{};
  bool drawn = false;
  for (int i = 0; i < 120 && !drawn; ++i) {
    m = window_rect(main_window);  // placed after it was made
    const Pixels shot = shoot(own_display_, L"01-main-window.png");
    if (!shot.empty()) {
      const std::array<int, 3> c = average(shot, m.left + kConnectButtonX, m.top + kConnectButtonY, 2);
      drawn = c[2] > 200 && c[2] - c[0] > 60;
      if (i % 10 == 0) printf("main window: %dx%d shot, %d %d %d at the connect button\n", shot.width, shot.height, c[0], c[1], c[2]);
    } else if (i % 10 == 0) {
      printf("main window: no shot\n");
    }
    if (!drawn) Sleep(500);
  }
  ASSERT_TRUE(drawn) << "the main window with its connect card never showed at " << m.left << "," << m.top
                     << " " << (m.right - m.left) << "x" << (m.bottom - m.top);
  step("main window drawn");
  if (kCodeFieldX > 0) {
    ASSERT_TRUE(click(m.left + kCodeFieldX, m.top + kCodeFieldY));
  } else {
    ASSERT_TRUE(x_.ok(own_display_, {"xdotool", "mousemove", std::to_string((m.left + m.right) / 2),
                                     std::to_string(m.top + 12)}));
  }
  ASSERT_TRUE(type(kHostCode));
  if (kPasswordFieldX > 0) {
    ASSERT_TRUE(click(m.left + kPasswordFieldX, m.top + kPasswordFieldY));
  } else {
    ASSERT_TRUE(key("Tab"));
  }
  ASSERT_TRUE(type(kHostPassword));
  shoot(own_display_, L"02-connect-card.png");
  ASSERT_TRUE(key("Return"));
  step("connect pressed");

  // The session window shows the host's screen.
  RECT picture{};
  Pixels shot;
  bool shown = false;
  for (int attempt = 0; attempt < 45 && !shown; ++attempt) {
    const HWND view = session_view();
    // The host brings its own window up when a controller comes in: the
    // screen of blocks goes back on top, as the person there would put it.
    screen_.send({{"cmd", "foreground"}});
    if (view && IsWindowVisible(view)) {
      picture = picture_on_screen();
      shot = shoot(own_display_, L"03-session-window.png");
      shown = shows_blocks(shot, picture);
    }
    if (!shown) Sleep(1000);
  }
  step("picture looked for");
  const std::string controller_pattern = kelvaron::wide_to_utf8(kelvaron::profile_name());
  printf("controller CPU during the session, the host's screen still: %s %% of a core\n",
         x_.run("", {"cpu", controller_pattern, "5"}).value("out", std::string("?")).c_str());
  ASSERT_TRUE(shown) << "the session window never showed the host's colour blocks";
  {
    const RECT w = window_rect(session_window());
    x_.ok(own_display_, {"import", "-window", "root", "-crop",
                         std::to_string(w.right - w.left) + "x" + std::to_string(w.bottom - w.top) + "+" +
                             std::to_string(w.left) + "+" + std::to_string(w.top),
                         "+repage", unix_path(shots_ + L"\\session-window.png")});
  }

  // A click at a point of the picture lands at that point of the host's screen.
  const int host_w = screen_ready_.value("w", 1280);
  const int host_h = screen_ready_.value("h", 720);
  const float u = 0.1f, v = 0.8f;  // on the blocks, beside the host's own windows
  const size_t before_click = screen_.event_count();
  ASSERT_TRUE(click(picture.left + static_cast<int>(u * static_cast<float>(picture.right - picture.left)),
                    picture.top + static_cast<int>(v * static_cast<float>(picture.bottom - picture.top))));
  const json down = screen_.wait_event([](const json& e) { return e.value("msg", std::string()) == "lbuttondown"; },
                                       kStepMs, before_click);
  ASSERT_FALSE(down.empty()) << "the click never reached the host";
  const float scale = static_cast<float>(host_w) / static_cast<float>(picture.right - picture.left);
  const int slack = static_cast<int>(std::ceil(scale)) + 2;
  EXPECT_NEAR(down.value("x", -1) + screen_ready_.value("x", 0), u * static_cast<float>(host_w), slack);
  EXPECT_NEAR(down.value("y", -1) + screen_ready_.value("y", 0), v * static_cast<float>(host_h), slack);

  step("clicked");
  // Text typed into the session window arrives on the host.
  const std::string text = "kv typed 42";
  const size_t before_typing = screen_.event_count();
  ASSERT_TRUE(type(text));
  for (int i = 0; i < 200 && typed_since(screen_, before_typing).size() < text.size(); ++i) Sleep(100);
  EXPECT_EQ(typed_since(screen_, before_typing), text) << "keys typed in the session window";

  step("typed");
  // The pace of the picture in the window while the host's screen changes:
  // the host paints a new frame code every 16 ms, and this side counts the
  // codes its screen shows. Printed for the record (bench/session_window.sh
  // judges it). Before the files: a transfer fills the link, and the host
  // sends fewer pictures for some seconds after it.
  {
    const size_t before_animation = screen_.event_count();
    ASSERT_TRUE(screen_.send({{"cmd", "animate"}, {"ms", 16}, {"frames", 400}}));
    CodeReader reader(picture, host_w, host_h);
    Sleep(1000);  // the first changed pictures: encoder and rate settle
    const size_t cpu = x_.begin("", {"cpu", controller_pattern, "4"});
    const size_t controller_logs = controller_.logs().size(), host_logs = host_process_.logs().size();
    // A change counts when the code moved on (by fewer than half the codes:
    // the frame number's low eight bits): a failed read is none, and a
    // picture that flickers between two states shows one step back each time.
    int last = -1;
    int changes = 0, reads = 0, back = 0;
    const ULONGLONG from = GetTickCount64();
    while (GetTickCount64() - from < 4000) {
      const int now = reader.read();
      ++reads;
      if (now >= 0 && last >= 0 && now != last) {
        if (((now - last) & 0xFF) < 128) {
          ++changes;
        } else {
          ++back;
        }
      }
      if (now >= 0) last = now;
      // A code stays on the host's screen for 16 ms and in the window as
      // long: a read every 8 ms sees each, and more would take the CPU the
      // programs measured need.
      Sleep(7);
    }
    const double seconds = static_cast<double>(GetTickCount64() - from) / 1000.0;
    printf("session window: %.1f pictures/s shown while the host's screen changes\n", changes / seconds);
    // Where pictures may be lost on the way: the controller's own count of
    // the pictures it presented (its heads-up lines), and how often this
    // side read the screen.
    // Beside them the round trips it reported to the host, whose rate rule
    // caps the frame rate when they rise, and whether its control messages
    // went over UDP too (all=1) or over TCP.
    int hud_sum = 0, hud_lines = 0, all_udp = 0;
    std::vector<int> rtts;
    const std::vector<std::string> logs = controller_.logs();
    for (size_t i = controller_logs; i < logs.size(); ++i) {
      const size_t at = logs[i].find("hud fps=");
      if (at == std::string::npos) continue;
      hud_sum += atoi(logs[i].c_str() + at + 8);
      ++hud_lines;
      const size_t rtt = logs[i].find(" rtt=", at);
      if (rtt != std::string::npos) rtts.push_back(atoi(logs[i].c_str() + rtt + 5));
      if (logs[i].find(" all=1", at) != std::string::npos) ++all_udp;
    }
    printf("session window: the controller presented %.1f pictures/s (%d heads-up lines); the screen was read %.0f "
           "times/s\n",
           hud_lines ? static_cast<double>(hud_sum) / hud_lines : 0.0, hud_lines, reads / seconds);
    std::sort(rtts.begin(), rtts.end());
    printf("session window: the controller's reported rtt p50 %d / max %d ms; control over UDP in %d of %d "
           "heads-up lines\n",
           rtts.empty() ? -1 : rtts[rtts.size() / 2], rtts.empty() ? -1 : rtts.back(), all_udp, hud_lines);
    printf("controller CPU meanwhile: %s %% of a core\n", x_.finish(cpu).value("out", std::string("?")).c_str());
    const json animated = screen_.wait_for("animated", kStepMs, before_animation);
    ASSERT_FALSE(animated.empty()) << "the host's screen never finished its codes";
    const double host_rate = animated.value("frames", 0) * 1000.0 / std::max(1, animated.value("ms", 1));
    printf("session window: %d steps forward and %d back in %.1f s; the host painted %.1f codes/s\n", changes, back,
           seconds, host_rate);
    // Several pictures a second follow the host's screen, never more than it
    // painted. (A step back is a read that caught the picture half drawn.)
    EXPECT_GE(changes, kPaceChanges) << "the picture in the window hardly changed with the host's screen";
    EXPECT_LE(changes / seconds, host_rate * 1.1) << "the window showed more changes than the host's screen made";
    // The host's side of it: its frame loop's statistics, frame-rate caps,
    // and its rate changes with the round trip each was judged on (one
    // late answer cuts the rate though the heads-up lines above show none).
    const std::vector<std::string> host_lines = host_process_.logs();
    for (size_t i = host_logs; i < host_lines.size(); ++i)
      if (host_lines[i].find("host: enc=") != std::string::npos ||
          host_lines[i].find("frame rate cap") != std::string::npos ||
          host_lines[i].find(" rate: ") != std::string::npos)
        printf("host| %s\n", host_lines[i].c_str());
  }

  step("pace");
  // A file sent from here arrives on the host's desktop; one fetched from
  // the host arrives here; both with the same SHA-256.
  const std::wstring work = exe_dir() + L"\\..\\e2e\\files";
  remove_tree(work);
  CreateDirectoryW(work.c_str(), nullptr);
  std::string payload(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string payload_sha = kelvaron::sha256_hex(payload.data(), payload.size());
  const std::wstring sent = work + L"\\kv-sent.bin";
  ASSERT_TRUE(write_file(sent, payload));
  // The host's own Desktop, in its prefix: a folder of its own, so that only
  // the host program can have put the file there.
  const std::string user = env("USERNAME");
  const std::wstring host_desktop = z_path(host_prefix_ + "/drive_c/users/" + user + "/Desktop");
  EXPECT_FALSE(same_folder(host_desktop, known_folder(FOLDERID_Desktop)))
      << "the host's Desktop is the controller's: the check could not tell which program wrote the file";
  DeleteFileW((host_desktop + L"\\kv-sent.bin").c_str());
  ASSERT_TRUE(hand_over(L"--send \"" + sent + L"\""));
  std::string arrived;
  for (int i = 0; i < 250 && arrived != payload_sha; ++i) {
    arrived = file_sha256(host_desktop + L"\\kv-sent.bin");
    if (arrived != payload_sha) Sleep(100);
  }
  EXPECT_EQ(arrived, payload_sha) << "the sent file on the host";

  std::string host_bytes(200 * 1024 + 5, '\0');
  for (size_t i = 0; i < host_bytes.size(); ++i) host_bytes[i] = static_cast<char>((i * 40503u) >> 7);
  ASSERT_TRUE(write_file(z_path(host_prefix_ + "/drive_c/kv-host.bin"), host_bytes));
  const std::wstring fetched_dir = work + L"\\fetched";
  CreateDirectoryW(fetched_dir.c_str(), nullptr);
  ASSERT_TRUE(hand_over(L"--pull \"C:\\kv-host.bin\" --dest \"" + fetched_dir + L"\""));
  const std::string want = kelvaron::sha256_hex(host_bytes.data(), host_bytes.size());
  std::string fetched;
  for (int i = 0; i < 250 && fetched != want; ++i) {
    fetched = file_sha256(fetched_dir + L"\\kv-host.bin");
    if (fetched != want) Sleep(100);
  }
  EXPECT_EQ(fetched, want) << "the file fetched from the host";

  step("files");
  // A chat line typed into the chat of the session window reaches the host:
  // the host's panel shows it in its chat row, in the accent colour of an
  // unread line, where it showed a grey "no messages" before. The chat tool
  // is the fourth of the tools at the right of the session bar, left of the
  // Ctrl+Alt+Del, full-screen and more tools.
  {
    EXPECT_LT(accent_pixels(shoot(host_display_, L"05-host-before-chat.png"), host_chat_row()).pixels, kChatRowAccent)
        << "the host's chat row shows a line before any was sent";
    RECT client{};
    GetClientRect(session_window(), &client);
    POINT at{client.right - kChatToolFromRight, kChatToolY};
    ClientToScreen(session_window(), &at);
    ASSERT_TRUE(click(at.x, at.y));
    HWND chat = nullptr;
    for (int i = 0; i < 100 && !((chat = FindWindowW(L"KelvaronChat", nullptr)) && IsWindowVisible(chat)); ++i)
      Sleep(100);
    ASSERT_TRUE(chat && IsWindowVisible(chat)) << "the chat tool opened no chat window";
    ASSERT_TRUE(type("kv chat line 7"));
    ASSERT_TRUE(key("Return"));
    bool shown_there = false;
    Accent seen;
    for (int i = 0; i < 30 && !shown_there; ++i) {
      seen = accent_pixels(shoot(host_display_, L"06-host-chat.png"), host_chat_row());
      shown_there = seen.pixels >= kChatRowAccent && seen.width >= kChatRowWidth;
      if (!shown_there) Sleep(500);
    }
    printf("host chat row: %d accent pixels over %d columns\n", seen.pixels, seen.width);
    shoot(own_display_, L"06-chat-window.png");
    EXPECT_TRUE(shown_there) << "the host's panel never showed the chat line";
  }
  step("chatted");
  // Closing the session window asks, and the answer ends the session on
  // both sides; both histories list it.
  step("closing");
  PostMessageW(session_window(), WM_CLOSE, 0, 0);
  HWND ask = nullptr;
  for (int i = 0; i < 200 && !(ask = FindWindowW(L"KelvaronDialog", nullptr)); ++i) Sleep(100);
  ASSERT_NE(ask, nullptr) << "closing a live session asks first";
  Sleep(500);
  shoot(own_display_, L"04-close-question.png");
  const RECT a = window_rect(ask);
  ASSERT_TRUE(click(a.right - kAcceptFromRight, a.bottom - kAcceptFromBottom));
  for (int i = 0; i < 300 && !(lists_session(history_of(kelvaron::data_dir()), true) &&
                               lists_session(history_of(host_.profile_dir()), false));
       ++i)
    Sleep(100);
  EXPECT_TRUE(lists_session(history_of(kelvaron::data_dir()), true)) << "the controller's history";
  EXPECT_TRUE(lists_session(history_of(host_.profile_dir()), false)) << "the host's history";
  for (int i = 0; i < 100 && IsWindowVisible(session_window()); ++i) Sleep(100);
  EXPECT_FALSE(IsWindowVisible(session_window())) << "the session window hides once its session ended";
  step("closed");
}

}  // namespace
}  // namespace kvtest
