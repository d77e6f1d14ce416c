#include "app/session_modes/ModesTesting.h"

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "core/store/DevicePrefs.h"
#include "media/present/D3D11Presenter.h"
#include "support/PacketFields.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;

namespace modestest {

std::vector<KeyMessage> Live::keys() {
  std::vector<KeyMessage> out;
  for (const Packet& p : host.received()) {
    if (p.type != static_cast<uint32_t>(PacketType::Key) || p.payload.size() < 12) continue;
    out.push_back(KeyMessage{kvtest::u32_at(p, 0), kvtest::u32_at(p, 4) != 0});
  }
  return out;
}

std::string place_key(const Live& live) { return device_prefs_key(wide_to_utf8(live.code)); }

ModesRig::ModesRig() {
  kvtest::use_ui_dispatcher();
  // These tests move, maximize and restore the window while its sessions'
  // pictures arrive. Under Wine a swap chain's present on the engine thread
  // and a resize of its window on this one can wait on each other for good
  // in the X11 driver (seen: Present blocked in glBlitFramebuffer while
  // ShowWindow waited), so the presenters draw with GDI from the start, as
  // they do in a process once Direct3D proved slow.
  kelvaron::note_slow_presents_for_tests();
  // Key frames only: every session's first picture must decode on its own.
  frames = kvtest::vp9_bars(1920, 1080, 1);
  ok = frames.size() == 1 && window.Open();
}

ModesRig::~ModesRig() {
  for (const std::unique_ptr<Live>& live : sessions) live->engine.stop();
  kvtest::drain_ui();
}

Live* ModesRig::add(bool picture, RemoteWindow* into) {
  RemoteWindow& target = into ? *into : window;
  auto live = std::make_unique<Live>();
  Live* s = live.get();
  sessions.push_back(std::move(live));
  s->engine.set_render_options(false, false, true, true);
  s->host.serve();
  s->code = utf8_to_wide(s->host.address());
  s->pane = target.openSession(&s->engine, nullptr, panetest::default_options(), s->code);
  if (!s->pane) return nullptr;
  s->engine.start(s->code, L"", false, false);
  if (!s->host.wait_connected()) return nullptr;
  s->host.admit();
  if (!kvtest::pump_ui_until([&] { return s->engine.host_admitted() && s->pane->engineState == SessionEngine::Connected; })) {
    return nullptr;
  }
  if (!picture) return s;
  sendPicture(*s);
  if (!kvtest::pump_ui_until([&] { return s->pane->stage == kStagePicture && target.visible(); })) return nullptr;
  return s;
}

RemoteWindow* ModesRig::detachedWindow() {
  if (!second) {
    second = std::make_unique<RemoteWindow>();
    if (!second->Open()) return nullptr;
    second->detached = true;
    second->setConfineDefault(false);
    second->setOpenMode(0);
  }
  return second.get();
}

void ModesRig::sendPicture(Live& live) {
  live.host.send(kvtest::video_packet(3, 1920, 1080, frames[0]));
}

bool ModesRig::toFront(RemoteWindow& w) {
  w.activate();
  return kvtest::pump_ui_until([&] { return GetForegroundWindow() == w.hwnd; }) && kvtest::x_focus(w.hwnd);
}

QuietTab::QuietTab(const std::wstring& code) {
  kvtest::use_ui_dispatcher();
  if (!window.Open()) return;
  pane = window.openSession(&engine, nullptr, panetest::default_options(), code);
  ok = pane != nullptr;
}

}  // namespace modestest
