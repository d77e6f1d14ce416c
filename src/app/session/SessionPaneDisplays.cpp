// The virtual display the pane asks the host for, and the extra display
// windows of a host that sends all of its displays as one picture: the
// session window keeps the host's first display, every further display gets
// a window of its own whose view the engine draws as an extra view.
#include <algorithm>

#include "app/session/DisplayWindow.h"
#include "app/session/SessionPane.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Checked for adding a display only; a removal is sent whatever the host offers.
constexpr uint32_t kHostCapVirtualDisplay = 0x40;

// A display's part of the box, as fractions; the whole picture when the box
// has no area.
struct Region {
  float x = 0, y = 0, width = 1, height = 1;
};

// The box is the rectangle around all displays, in desktop coordinates that may be negative. With
// displays of 1920 pixels at x = -1920 and x = 0, left is -1920 and boxWidth 3840, so the second
// one gets x = 1920 / 3840 = 0.5 and width 0.5.
Region region_of(const DisplayItem& d, int left, int top, int boxWidth, int boxHeight) {
  if (boxWidth <= 0 || boxHeight <= 0) return Region{};
  Region r;
  r.x = static_cast<float>(d.x - left) / static_cast<float>(boxWidth);
  r.y = static_cast<float>(d.y - top) / static_cast<float>(boxHeight);
  r.width = static_cast<float>(d.width) / static_cast<float>(boxWidth);
  r.height = static_cast<float>(d.height) / static_cast<float>(boxHeight);
  return r;
}

void set_view_region(RemoteView& view, int boxWidth, int boxHeight, const Region& r) {
  view.spanWidth = boxWidth;
  view.spanHeight = boxHeight;
  view.sourceX = r.x;
  view.sourceY = r.y;
  // A region without width or height is widened to the full 1, so that the view never holds an
  // empty source.
  view.sourceWidth = r.width > 0 ? r.width : 1;
  view.sourceHeight = r.height > 0 ? r.height : 1;
}

SIZE client_size(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  // A client rectangle starts at 0,0, so right and bottom are its size. If the call fails, the
  // zeroed rectangle gives 0 by 0.
  return SIZE{r.right, r.bottom};
}

}  // namespace

// ---- Virtual display.

void SessionPane::setVirtualDisplay(bool on) {
  // virtualDisplay changes only with the host's answer, so this compares with what the host last
  // confirmed, not with what was last asked.
  if (on == virtualDisplay) return;
  if (on) {
    const char* why = nullptr;
    const char* note = nullptr;
    // The first obstacle found is the one reported: the host's offer, then the permission, then
    // view only.
    if (!(engine->host_caps() & kHostCapVirtualDisplay)) {
      why = "the host does not offer it";
      note = "对方未允许添加虚拟屏，或版本过低";
    } else if (!(permissions & kPermissionInput)) {
      why = "no input permission";
      note = "对方未授予键鼠权限";
    } else if (viewOnly) {
      why = "view only";
      note = "仅观看时无法添加虚拟屏";
    }
    if (why) {
      LOG_INFO("virtual display: not asked (%s)", why);
      showNote(0, utf8_to_wide(note), kNoteWarning, 0, L"");
      return;
    }
  }
  const uint32_t size = localScreenSize();
  // 0 removes the display. A size carries the width in the upper 16 bits and the height in the
  // lower: 2560 by 1440 is 0x0A0005A0. Below 0x10000 the width is 0, so 1 is sent, which asks for
  // a display without naming a size.
  const uint32_t value = !on ? 0 : size >= 0x10000 ? size : 1;
  LOG_INFO("virtual display: asking the host to %s (wanted %ux%u)", on ? "add one" : "remove it", value >> 16,
           value & 0xFFFF);
  engine->request_virtual_display(value);
  const std::wstring problem = linkProblem();
  // With a link problem the pane is not marked busy, since the mark is cleared by the host's
  // answer.
  if (!problem.empty()) {
    showNote(0, utf8_to_wide(on ? "虚拟屏添加失败：" : "虚拟屏移除失败：") + problem, kNoteWarning, 0, L"");
    return;
  }
  markBusy(&virtualDisplayBusy);
  showNote(0, utf8_to_wide(on ? "正在添加虚拟屏…" : "正在移除虚拟屏…"), kNoteInfo, 0, L"");
}

// Codes 0 and 1 state whether the display exists and are the only ones that change virtualDisplay.
// The others report a switch in progress or a failure and leave it as it was.
void SessionPane::onVirtualDisplayAnswer(uint32_t code) {
  LOG_INFO("virtual display: the host answered %u", code);
  virtualDisplayBusy = 0;
  const bool before = virtualDisplay;
  if (code == 0 || code == 1) virtualDisplay = code == 1;
  if (code == 0) virtualSwitchPending = false;
  // The host's display list may not hold the new display yet, so the switch to it is noted here
  // and carried out by followVirtualDisplay.
  if (code == 1) virtualSwitchPending = true;
  // Indexed by code - 2, so code 2 takes the first text and code 9 the eighth. The null slot
  // belongs to code 3, which has its own branch ahead of the lookup.
  static const char* const kFailures[] = {
      "虚拟屏添加失败：对方未允许",         nullptr,
      "虚拟屏添加失败：对方需 Windows 10 2004 及以上",
      "虚拟屏添加失败：对方缺少驱动",       "虚拟屏添加失败：对方未同意安装驱动",
      "虚拟屏添加失败：驱动未能安装",       "虚拟屏添加失败",
      "虚拟屏添加失败：对方正在使用其他远程软件的虚拟屏"};
  if (code == 0 && before) {
    showNote(0, utf8_to_wide("已移除虚拟屏"), kNoteInfo, 0, L"");
  } else if (code == 1) {
    // A repeated 1 brings no second note, but the picture is still brought to the display.
    if (!before) showNote(0, utf8_to_wide("已添加虚拟屏"), kNoteInfo, 0, L"");
    followVirtualDisplay();
  } else if (code == 3) {
    showNote(0, utf8_to_wide("虚拟屏正在切换"), kNoteInfo, 0, L"");
  } else if (code >= 2 && code <= 9) {
    showNote(0, utf8_to_wide(kFailures[code - 2]), kNoteWarning, 0, L"");
  }
  fire_callback(onChanged);
}

// Runs after an answer and at every sync of the display windows. It tracks whether the picture is
// on the virtual display and carries out a pending switch once, as soon as the host lists that
// display.
void SessionPane::followVirtualDisplay() {
  const DisplayItem* virtualEntry = nullptr;
  for (const DisplayItem& d : displays) {
    if (d.virtual_display) virtualEntry = &d;
  }
  const bool allShown = engine->all_displays() && displays.size() >= 2;
  const bool onIt = virtualEntry && virtualEntry->shown && !allShown;
  if (onIt != onVirtualDisplay) {
    onVirtualDisplay = onIt;
    LOG_INFO("virtual display: the picture is %s", onIt ? "on it now" : "not on it any more");
  }
  if (!virtualSwitchPending) return;
  if (allShown) {
    // When all displays are shown, the virtual one is already part of the picture and no switch is
    // needed.
    virtualSwitchPending = false;
    return;
  }
  // Not listed yet: the pending flag stays set for the next sync.
  if (!virtualEntry) return;
  // Cleared before switching, so that a later sync does not pull the user back after they choose
  // another display.
  virtualSwitchPending = false;
  if (!virtualEntry->shown) {
    const int32_t id = virtualEntry->id;
    LOG_INFO("virtual display: it is display %u in the host's list, switching to it", static_cast<unsigned>(id));
    selectDisplay(id);
  }
}

// ---- Extra display windows.

void SessionPane::syncDisplayWindows() {
  // Comes before the early return, because a pending switch matters most when the host shows a
  // single display.
  followVirtualDisplay();
  if (!engine->all_displays() || displays.size() < 2) {
    closeDisplayWindows();
    return;
  }
  const DisplayItem& first = displays.front();
  int left = first.x, top = first.y;
  // The far edges are summed in 64 bits, since position plus size from the host could overflow an
  // int. The box is clamped back to int range below.
  int64_t right = int64_t{first.x} + first.width, bottom = int64_t{first.y} + first.height;
  for (const DisplayItem& d : displays) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, int64_t{d.x} + d.width);
    bottom = std::max(bottom, int64_t{d.y} + d.height);
  }
  const int boxWidth = static_cast<int>(std::clamp<int64_t>(right - left, 0, INT32_MAX));
  const int boxHeight = static_cast<int>(std::clamp<int64_t>(bottom - top, 0, INT32_MAX));
  const Region main = region_of(first, left, top, boxWidth, boxHeight);
  set_view_region(*view, boxWidth, boxHeight, main);
  if (view->zoom > 0) view->updateTransform();
  // Takes the values from the view, not from main, so the engine gets the same region after a zero
  // size has been replaced.
  engine->set_view_region(view->sourceX, view->sourceY, view->sourceWidth, view->sourceHeight);
  // Tells closeDisplayWindows that the main view's region must be restored, even if no extra
  // window could be created.
  displaySplit = true;

  std::vector<ExtraView> records;
  std::vector<uint32_t> handled;
  int index = 0;
  for (size_t i = 1; i < displays.size(); ++i, ++index) {
    const DisplayItem& d = displays[i];
    // A host that lists an id twice gets one window for it.
    if (std::find(handled.begin(), handled.end(), static_cast<uint32_t>(d.id)) != handled.end()) continue;
    handled.push_back(static_cast<uint32_t>(d.id));
    const Region r = region_of(d, left, top, boxWidth, boxHeight);
    // The shown number is the id plus one, so id 1 reads as 2. The sum is made in 64 bits to keep
    // the largest id from overflowing.
    const std::wstring name =
        !d.name.empty() ? d.name : format_text(utf8_to_wide("显示器 %1"), {std::to_wstring(int64_t{d.id} + 1)});
    const std::wstring title = format_text(utf8_to_wide("%1 · %2"), {peerLabel(), name});
    const uint32_t id = static_cast<uint32_t>(d.id);
    auto entry = std::find_if(displayWindows.begin(), displayWindows.end(),
                              [id](const DisplayWindowEntry& e) { return e.id == id; });
    if (entry == displayWindows.end()) {
      auto window = std::make_unique<DisplayWindow>(engine, title);
      if (!window->created()) {
        window->destroy();
        // Nothing is stored for this id, so the next sync tries to create the window again.
        continue;
      }
      // Expires with the pane. The callbacks test it before they touch this, which would otherwise
      // dangle.
      std::weak_ptr<bool> token = alive;
      window->onClosed = [this, token, id] {
        if (token.expired()) return;
        for (DisplayWindowEntry& e : displayWindows) {
          if (e.id == id) e.closedByUser = true;
        }
        // The sync can destroy windows and change displayWindows, so it is posted and not run
        // inside the window's own close callback. The token is tested again because the pane may
        // go before the post runs.
        post_to_ui([this, token] {
          if (!token.expired()) syncDisplayWindows();
        });
      };
      // A new view starts with the pane's present settings. Changes of the frame size reach it
      // later through setFrameSizes.
      RemoteView& v = window->view;
      v.presentWindow();  // the surface the engine's presenter takes
      v.frameWidth = frameWidth;
      v.frameHeight = frameHeight;
      v.viewOnly = viewOnly;
      if (viewOnly && v.relative) v.setRelativeMouse(false);
      v.pointerMode = pointerMode;
      v.scaleCursor = scaleCursor;
      set_view_region(v, boxWidth, boxHeight, r);
      if (sizeKnown) v.pictureShown = true;
      v.onFilesDropped = [this](const std::vector<std::wstring>& paths, float x, float y) { dropFiles(paths, x, y); };
      window->place(owner, d.width, d.height, index);
      displayWindows.push_back(DisplayWindowEntry{id, false, std::move(window)});
      // push_back may move the vector's storage, which makes the old iterator invalid.
      entry = displayWindows.end() - 1;
    }
    // The entry of a window the user closed is kept as a marker, or each sync would open it again.
    // It goes when the host drops the display or the split ends, and the window can then return.
    if (entry->closedByUser) continue;
    DisplayWindow& w = *entry->window;
    SetWindowTextW(w.window, title.c_str());
    set_view_region(w.view, boxWidth, boxHeight, r);
    const SIZE size = client_size(w.view.window);
    records.push_back(ExtraView{w.view.window, w.view.sourceX, w.view.sourceY, w.view.sourceWidth,
                                w.view.sourceHeight, static_cast<int>(size.cx), static_cast<int>(size.cy)});
  }
  // The engine gets the new list before any window is destroyed below, so it is not left with the
  // handle of a window that is gone.
  engine->set_extra_views(records);

  bool removed = false;
  for (auto it = displayWindows.begin(); it != displayWindows.end();) {
    const uint32_t id = it->id;
    // The search skips the first display: one that has moved to the front is now shown by the
    // session window and loses its extra one. The early return above guarantees at least two
    // entries.
    const bool listed = std::any_of(displays.begin() + 1, displays.end(),
                                    [id](const DisplayItem& d) { return static_cast<uint32_t>(d.id) == id; });
    if (listed) {
      ++it;
      continue;
    }
    it->window->destroy();
    it = displayWindows.erase(it);
    removed = true;
  }
  if (removed || records.size() != extraViewCount) {
    extraViewCount = records.size();
    LOG_INFO("display windows: %zu extra window(s), the session window shows display %u (%.3f,%.3f %.3fx%.3f)",
             records.size(), static_cast<unsigned>(first.id), view->sourceX, view->sourceY, view->sourceWidth,
             view->sourceHeight);
  }
}

void SessionPane::closeDisplayWindows() {
  // Called at every sync without a split, so it returns at once when there is nothing to undo.
  if (displayWindows.empty() && !displaySplit) return;
  engine->set_extra_views({});
  for (DisplayWindowEntry& e : displayWindows) e.window->destroy();
  displayWindows.clear();
  // Goes back to the whole picture with no box; the engine is given the same region below.
  set_view_region(*view, 0, 0, Region{});
  if (view->zoom > 0) view->updateTransform();
  engine->set_view_region(0, 0, 1, 1);
  displaySplit = false;
  extraViewCount = 0;
  LOG_INFO("display windows closed");
}

void SessionPane::setFrameSizes(int width, int height) {
  frameWidth = width;
  frameHeight = height;
  view->frameWidth = width;
  view->frameHeight = height;
  forEachExtraView([width, height](RemoteView& v) {
    v.frameWidth = width;
    v.frameHeight = height;
  });
}

// Passes over entries whose view has no window, so apply can rely on a window handle.
void SessionPane::forEachExtraView(const std::function<void(RemoteView&)>& apply) {
  for (DisplayWindowEntry& e : displayWindows) {
    if (e.window && e.window->view.window) apply(e.window->view);
  }
}

}  // namespace kelvaron
