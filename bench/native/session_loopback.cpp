// The native anchor of bench_session_loopback: the same picture road built
// natively from Debian's libraries on this machine, with no Wine in it. A
// window paints what the time-code window paints (a still text-like
// background and the time code of tests/fixtures/peer/TimeCode.h, again every
// 4 ms) over the whole X screen; a host thread grabs the screen (MIT-SHM),
// converts it with libyuv and encodes VP9 in real time configured as the
// program's encoder (src/media/encode/VpxCodec.cpp: the default quality's
// bitrate, speed 6, screen content, row multithreading, 2 tile columns),
// paced at 60 pictures a second as the host paces a session with the default
// settings; a controller thread decodes with 2 threads (as the program's
// decoder up to 1080p), converts back and puts the picture into a window just
// right of the screen (as the benchmark's session window lies), then reads
// the code. A picture's age runs from the painting of its code to the end of
// its display.
//
// Prints one line: "native <width> <height> <frames/s> <p50> <p95> <p99> <read> <unreadable>"
//
//   session_loopback [seconds (10)] [warm-up ms (2000)]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/peer/TimeCode.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPaintEveryMs = 4;
constexpr int kIntervalMs = 16;  // 60 pictures a second

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// An XImage in shared memory, for grabbing from or putting to `drawable`.
struct ShmImage {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool make(Display* d, int width, int height) {
    display = d;
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                            nullptr, &info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image || image->bits_per_pixel != 32) return false;
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (info.shmid < 0) return false;
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    const bool ok = XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    return ok;
  }
  // Before the display closes.
  void release() {
    if (!image) return;
    XShmDetach(display, &info);
    XDestroyImage(image);
    if (info.shmaddr) shmdt(info.shmaddr);
    image = nullptr;
  }
  ~ShmImage() { release(); }
};

// A connection of the calling thread's own. Opening one now and then
// failed right after another closed: tried again for a while.
Display* open_display() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "session_loopback native: cannot open the display\n");
  return nullptr;
}

struct Packet {
  std::vector<uint8_t> bytes;
};

struct Road {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Packet> packets;
  std::atomic<bool> quit{false};
  // Counting, under mutex.
  bool counting = false;
  size_t shown = 0, unreadable = 0;
  std::vector<double> ages;
};

// The screen: the background once, then the code again every few ms.
void paint(int width, int height, Road* road) {
  Display* d = open_display();
  if (!d) return;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xF0F0EC;
  const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  const GC gc = XCreateGC(d, w, 0, nullptr);
  auto fill = [&](unsigned long colour, long left, long top, long right, long bottom) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, w, gc, static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left),
                   static_cast<unsigned>(bottom - top));
  };
  XSync(d, False);
  fill(0xF0F0EC, 0, 0, width, height);
  for (int y = height / timecode::kStripDivisor + 20; y < height; y += 18)
    for (int x = 10 + (y % 7) * 3; x < width; x += 60) fill(0x32323C, x, y, x + 30 + (x * 7 + y) % 24, y + 10);
  while (!road->quit.load()) {
    const uint32_t now = timecode::now_units();
    for (int i = 0; i < timecode::kBits; ++i) {
      const RECT cell = timecode::cell_rect(i, width, height);
      fill(timecode::bit_of(now, i) ? 0xFFFFFF : 0x000000, cell.left, cell.top, cell.right, cell.bottom);
    }
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPaintEveryMs));
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

bool host(int width, int height, Road* road) {
  Display* d = open_display();
  if (!d) return false;
  ShmImage grab;
  if (!grab.make(d, width, height)) {
    fprintf(stderr, "session_loopback native: no shared-memory image\n");
    return false;
  }
  vpx_codec_enc_cfg_t cfg{};
  vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
  const int rate = 1000 / kIntervalMs;
  cfg.g_w = static_cast<unsigned>(width);
  cfg.g_h = static_cast<unsigned>(height);
  cfg.g_timebase = {1, rate};
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 1;
  cfg.g_threads = 8;
  cfg.rc_end_usage = VPX_VBR;
  // The default quality's bitrate: 8000 kbps for 1080p at 60, scaled by area.
  const double scale = std::clamp(static_cast<double>(width) * height / 2073600.0, 0.75, 4.0);
  cfg.rc_target_bitrate = static_cast<unsigned>(8000 * scale);
  cfg.rc_min_quantizer = 4;
  cfg.rc_max_quantizer = 52;
  cfg.rc_undershoot_pct = 90;
  cfg.rc_overshoot_pct = 100;
  cfg.rc_buf_sz = 500;
  cfg.rc_buf_initial_sz = 250;
  cfg.rc_buf_optimal_sz = 400;
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = static_cast<unsigned>(8 * rate);
  vpx_codec_ctx_t encoder{};
  if (vpx_codec_enc_init(&encoder, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) {
    fprintf(stderr, "session_loopback native: no VP9 encoder\n");
    return false;
  }
  vpx_codec_control(&encoder, VP8E_SET_CPUUSED, 6);
  vpx_codec_control(&encoder, VP9E_SET_TUNE_CONTENT, 1);
  vpx_codec_control(&encoder, VP9E_SET_AQ_MODE, 0);
  vpx_codec_control(&encoder, VP9E_SET_ROW_MT, 1);
  vpx_codec_control(&encoder, VP9E_SET_TILE_COLUMNS, 2);
  vpx_image_t image{};
  vpx_img_alloc(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
  const Window root = DefaultRootWindow(d);
  int64_t pts = 0;
  while (!road->quit.load()) {
    const Clock::time_point pass = Clock::now();
    if (!XShmGetImage(d, root, grab.image, 0, 0, AllPlanes)) break;
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(grab.image->data), grab.image->bytes_per_line,
                       image.planes[0], image.stride[0], image.planes[1], image.stride[1], image.planes[2],
                       image.stride[2], width, height);
    if (vpx_codec_encode(&encoder, &image, pts++, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) break;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&encoder, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(p->data.frame.buf);
      std::lock_guard<std::mutex> lock(road->mutex);
      road->packets.push_back(Packet{std::vector<uint8_t>(bytes, bytes + p->data.frame.sz)});
      road->changed.notify_all();
    }
    std::this_thread::sleep_until(pass + std::chrono::milliseconds(kIntervalMs));
  }
  vpx_img_free(&image);
  vpx_codec_destroy(&encoder);
  grab.release();
  XCloseDisplay(d);
  return true;
}

void controller(int width, int height, Road* road) {
  Display* d = open_display();
  if (!d) return;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window w = XCreateWindow(d, RootWindow(d, screen), width, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &attributes);
  XMapWindow(d, w);
  const GC gc = XCreateGC(d, w, 0, nullptr);
  ShmImage shown;
  if (!shown.make(d, width, height)) {
    fprintf(stderr, "session_loopback native: no shared-memory image\n");
    return;
  }
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 2;
  vpx_codec_ctx_t decoder{};
  if (vpx_codec_dec_init(&decoder, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) return;
  for (;;) {
    Packet packet;
    {
      std::unique_lock<std::mutex> lock(road->mutex);
      road->changed.wait(lock, [&] { return road->quit.load() || !road->packets.empty(); });
      if (road->quit.load()) break;
      packet = std::move(road->packets.front());
      road->packets.pop_front();
    }
    if (vpx_codec_decode(&decoder, packet.bytes.data(), static_cast<unsigned>(packet.bytes.size()), nullptr, 0) !=
        VPX_CODEC_OK)
      continue;
    vpx_codec_iter_t it = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&decoder, &it)) {
      if (static_cast<int>(img->d_w) != width || static_cast<int>(img->d_h) != height) continue;
      auto* bgra = reinterpret_cast<uint8_t*>(shown.image->data);
      const int stride = shown.image->bytes_per_line;
      libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                         img->stride[2], bgra, stride, width, height);
      XShmPutImage(d, w, gc, shown.image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                   False);
      XSync(d, False);
      const uint32_t now = timecode::now_units();
      uint32_t painted = 0;
      const bool read = timecode::read(bgra, static_cast<size_t>(stride), static_cast<uint32_t>(width),
                                       static_cast<uint32_t>(height), &painted);
      std::lock_guard<std::mutex> lock(road->mutex);
      if (!road->counting) continue;
      ++road->shown;
      if (read) road->ages.push_back(timecode::age_ms(painted, now));
      else ++road->unreadable;
    }
  }
  vpx_codec_destroy(&decoder);
  shown.release();
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const int warmup_ms = argc > 2 ? std::max(0, atoi(argv[2])) : 2000;
  XInitThreads();
  Display* d = open_display();
  if (!d) return 1;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) {
    fprintf(stderr, "session_loopback native: the display has no MIT-SHM\n");
    return 1;
  }
  // Even sides, as the encoder takes them.
  const int width = DisplayWidth(d, DefaultScreen(d)) & ~1, height = DisplayHeight(d, DefaultScreen(d)) & ~1;
  XCloseDisplay(d);
  Road road;
  std::thread painter(paint, width, height, &road);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the screen shows before the first grab
  std::thread shower(controller, width, height, &road);
  bool host_ok = true;
  std::thread grabber([&] { host_ok = host(width, height, &road); });
  std::this_thread::sleep_for(std::chrono::milliseconds(warmup_ms));
  {
    std::lock_guard<std::mutex> lock(road.mutex);
    road.counting = true;
  }
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double elapsed = 0;
  size_t shown = 0, unreadable = 0;
  std::vector<double> ages;
  {
    std::lock_guard<std::mutex> lock(road.mutex);
    road.counting = false;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shown = road.shown;
    unreadable = road.unreadable;
    ages = road.ages;
    road.quit = true;
    road.changed.notify_all();
  }
  grabber.join();
  shower.join();
  painter.join();
  if (!host_ok || shown == 0) {
    fprintf(stderr, "session_loopback native: no picture was shown\n");
    return 1;
  }
  printf("native %d %d %.2f %.1f %.1f %.1f %zu %zu\n", width, height, static_cast<double>(shown) / elapsed,
         percentile(ages, 0.5), percentile(ages, 0.95), percentile(ages, 0.99), ages.size(), unreadable);
  return 0;
}
