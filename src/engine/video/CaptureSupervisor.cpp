/*
 * Reacts to the outcome of screen grabs and to changes of the input desktop. A failed grab updates
 * the published state and, at intervals, tries to reopen the capture; a good grab clears the
 * failures and returns the state to live. The regular desktop check moves the calling thread and
 * rebuilds the capture on the new desktop. State, timers and callbacks live in the DxgiCapture, so
 * these paths see each other's changes.
 */
#include "engine/video/CaptureSupervisor.h"

#include "core/base/Desktop.h"
#include "core/base/Log.h"
#include "core/link/Link.h"
#include "core/link/Packet.h"
#include "media/capture/DxgiCaptureImpl.h"

namespace kelvaron {
namespace {

// Opening fails when the process has no rights to the current input desktop; the caller then
// treats the desktop as secure.
bool system_input_desktop_name(std::string* name) {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return false;
  *name = desktop_name(desk);
  CloseDesktop(desk);
  return !name->empty();
}

}  // namespace

CaptureSupervisor::CaptureSupervisor(DxgiCapture& capture)
    : input_desktop_name(system_input_desktop_name),
      move_to_input([](std::string* name) { return move_to_input_desktop(name); }),
      capture_(capture) {}

void CaptureSupervisor::set_state(Link* link, int32_t state, bool secure) {
  capture_.state.store(state);
  if (link) link->send(make_control(kControlCaptureState, static_cast<uint32_t>(state)));
  if (state != 0) LOG_WARN("capture unavailable: %s", secure ? "secure desktop (UAC/lock screen)" : "capture lost");
}

uint32_t CaptureSupervisor::on_grab_failed(Link* link, uint64_t now) {
  ++capture_.failed_grabs;
  std::string name;
  // Default is the name of the user's normal desktop in Windows; another name, or none, counts as
  // secure.
  const bool secure = !input_desktop_name(&name) || name != "Default";
  int32_t state = capture_.state.load();
  // The secure desktop wins over the failure count. Otherwise the old state stays until enough
  // grabs have failed, so a few empty grabs are not reported as a loss.
  if (secure) {
    state = 1;
  } else if (capture_.failed_grabs >= kFailedGrabsBeforeLost) {
    state = 2;
  }
  if (state != capture_.state.load()) {
    set_state(link, state, secure);
    // While the thread is still on the input desktop the callback is held back;
    // follow_input_desktop raises it if the thread later loses that desktop.
    if (state == 1 && !capture_.on_input_desktop.load() && capture_.on_unavailable) capture_.on_unavailable();
  }
  // Reopening is tried at most once per 250 ms, although failed grabs come every 20 or 100 ms.
  if (now - capture_.last_poll > static_cast<uint64_t>(kCapturePollMs - 1)) {
    capture_.last_poll = now;
    DxgiCaptureImpl& d = capture_.impl();
    // Remembered before anything is reopened, since a different device afterwards means that users
    // of the old one must restart.
    ID3D11Device* before = d.device.get();
    d.choose_display(d.display_id);
    bool go_on = true;
    // The picture of all displays is taken through GDI, so there is no duplication to reopen; an
    // empty desktop rectangle means there is nothing to grab yet.
    if (d.all_displays) {
      if (!d.gdi_mode) d.gdi_fallback();
      if (d.desktop.right <= d.desktop.left || d.desktop.bottom <= d.desktop.top) go_on = false;
    } else if (d.open_duplication()) {
      LOG_INFO("DXGI capture recovered %dx%d", static_cast<int>(d.desktop.right - d.desktop.left),
               static_cast<int>(d.desktop.bottom - d.desktop.top));
    } else if (secure) {
      go_on = false;
    } else if (d.failures >= kFailedGrabsBeforeLost && !d.gdi_mode) {
      d.gdi_fallback();
      if (d.desktop.right <= d.desktop.left || d.desktop.bottom <= d.desktop.top) go_on = false;
    } else {
      go_on = false;
    }
    if (go_on) {
      // A new mode or device needs a full restart; otherwise the capture simply becomes available
      // again.
      if (d.mode_changed || d.device.get() != before) {
        d.mode_changed = false;
        if (capture_.on_restart) capture_.on_restart();
      } else if (capture_.on_available) {
        capture_.on_available();
      }
    }
  }
  return secure ? kSecurePauseMs : kFailedGrabPauseMs;
}

void CaptureSupervisor::on_grab_ok(Link* link) {
  capture_.failed_grabs = 0;
  DxgiCaptureImpl& d = capture_.impl();
  if (d.mode_changed) {
    d.mode_changed = false;
    LOG_INFO("capture backend now %s", d.duplication ? "DXGI" : "GDI");
    if (capture_.on_restart) capture_.on_restart();
  }
  if (capture_.state.load() != 0) {
    set_state(link, 0, false);
    if (capture_.on_available) capture_.on_available();
  }
}

void CaptureSupervisor::follow_input_desktop(uint64_t now) {
  if (now - capture_.last_follow < static_cast<uint64_t>(kFollowDesktopMs)) return;
  capture_.last_follow = now;
  std::string name;
  if (move_to_input(&name)) {
    capture_.on_input_desktop.store(true);
    // An unnamed or unchanged desktop needs no rebuild.
    if (name.empty() || name == capture_.desktop_name) return;
    LOG_INFO("capture follows desktop \"%s\" -> \"%s\"", capture_.desktop_name.c_str(), name.c_str());
    capture_.desktop_name = name;
    const int32_t id = capture_.display_id();
    capture_.stop();
    capture_.start();
    // Starting again may settle on another display, so the earlier choice is restored.
    if (capture_.display_id() != id) capture_.select(id);
    capture_.last_poll = now;
    // The restart is announced right below; a flag left set would make the next good grab announce
    // it again.
    capture_.impl().mode_changed = false;
    if (capture_.on_restart) capture_.on_restart();
    return;
  }
  // The exchange makes the loss count once, on the change from on to off.
  const bool was_on = capture_.on_input_desktop.exchange(false);
  if (was_on && capture_.state.load() == 1 && capture_.on_unavailable) capture_.on_unavailable();
}

}  // namespace kelvaron
