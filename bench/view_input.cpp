// What the remote view adds to input and to the local cursor, in one run:
//  - pointer moves: WM_MOUSEMOVE at distinct points through the view's window
//    procedure in a session with a host link in this process (on loopback,
//    kvtest::LocalHost, which keeps the input messages it receives), against
//    the same points handed to the engine directly (send_mouse_move and
//    point_at);
//  - the local cursor made from the host's pointer shape at scale 1.5 (32,
//    128 and 256 pixels square), against scale_argb_image of the same shape
//    alone.
// Prints microseconds per operation of each and their ratios.
//
// Usage: bench_view_input.exe [moves, default 10000] [cursor rebuilds, default 200]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/session/RemoteView.h"
#include "core/base/ImageScale.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/ProfileScope.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr int kSide = 1000;

double now_us() {
  static const double frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1e6 / frequency;
}

double ratio(double value, double reference) { return reference > 0 ? value / reference : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rebuilds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  kvtest::ProfileScope profile;
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  kvtest::SessionWindow parent(0, 0, kSide, kSide);
  SessionEngine engine;
  kvtest::EngineLog log(engine);
  RemoteView view;
  view.create(&engine, parent.hwnd(), false);
  view.frameWidth = 1920;
  view.frameHeight = 1080;
  MoveWindow(view.window, 0, 0, kSide, kSide, TRUE);
  ShowWindow(view.window, SW_SHOW);
  engine.set_session_window(view.window);
  host.serve();
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  const bool connected = host.wait_connected() && log.wait_connected();
  if (connected) host.admit();
  if (!connected || !kvtest::pump_ui_until([&] { return engine.host_admitted(); })) {
    std::fprintf(stderr, "view_input: the session did not come up\n");
    engine.stop();
    return 1;
  }

  std::vector<POINT> points;
  std::vector<std::pair<float, float>> mapped;
  for (int i = 0; i < moves; ++i) {
    const POINT p{10 + (i * 7) % (kSide - 20), 230 + (i * 13) % 540};
    float x = 0, y = 0;
    view.toHost(static_cast<float>(p.x), static_cast<float>(p.y), &x, &y);
    points.push_back(p);
    mapped.emplace_back(x, y);
  }
  double start = now_us();
  for (const POINT& p : points) SendMessageW(view.window, WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
  const double through_view = (now_us() - start) / moves;
  start = now_us();
  for (const auto& [x, y] : mapped) {
    engine.send_mouse_move(x, y, 0, 0, 0);
    engine.point_at(x, y);
  }
  const double direct = (now_us() - start) / moves;
  // The figures are of a live session only when the moves reached the host.
  if (!host.wait_type(static_cast<uint32_t>(PacketType::Pointer))) {
    std::fprintf(stderr, "view_input: no pointer message reached the host\n");
    engine.stop();
    return 1;
  }
  std::printf("view_input: %d moves: through the view %.2f us, direct %.2f us, ratio %.2f\n", moves, through_view,
              direct, ratio(through_view, direct));

  view.scaleCursor = true;
  view.setZoom(1.5f);
  for (int side : {32, 128, 256}) {
    CursorImage shape;
    shape.width = side;
    shape.height = side;
    shape.pixels.assign(static_cast<size_t>(side) * side, 0x80402010u);
    view.setCursorImage(shape);
    start = now_us();
    for (int i = 0; i < rebuilds; ++i) view.applyOsCursor();
    const double rebuild = (now_us() - start) / rebuilds;
    const int scaled = side * 3 / 2;
    std::vector<uint32_t> out;
    start = now_us();
    for (int i = 0; i < rebuilds; ++i) scale_argb_image(shape.pixels.data(), side, side, scaled, scaled, out);
    const double scale_only = (now_us() - start) / rebuilds;
    std::printf("view_input: cursor %dx%d at x1.50: rebuild %.1f us, scale alone %.1f us, ratio %.2f\n", side, side,
                rebuild, scale_only, ratio(rebuild, scale_only));
  }

  engine.stop();
  log.wait_finished();
  view.destroy();
  return 0;
}
