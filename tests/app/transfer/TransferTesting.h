// A real file-transfer window under the test desktop, bound to a recording
// stand-in for a session: every hook the window calls is noted, listings
// are answered by the test, and the 8 s listing time-out runs as a short
// real timer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/Buttons.h"
#include "app/kit/RowTable.h"
#include "app/kit/TextView.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/TransferList.h"
#include "core/signal/UiTimer.h"
#include "support/LogCapture.h"
#include "support/PrefRootScope.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace xfertest {

// What a stand-in session was asked.
struct Calls {
  // Every hook call appends here in call order, so a test can check both the last request and how
  // many there were.
  std::vector<std::wstring> listed;
  std::vector<std::wstring> madeFolders;
  struct Send {
    std::vector<std::wstring> paths;
    std::wstring folder;
    uint32_t policy = 0;
  };
  std::vector<Send> sends;
  struct Pull {
    std::wstring path;
    std::wstring folder;
    uint32_t policy = 0;
  };
  std::vector<Pull> pulls;
  // The task id comes with the flag the window passed: true to pause, false to resume.
  std::vector<std::pair<uint64_t, bool>> pauses;
  std::vector<uint64_t> cancels;
  std::vector<std::pair<std::wstring, std::wstring>> renames;
  std::vector<std::wstring> deletes;
  bool mayBrowse = false;
};

// A controlling session's hooks over the recorder; `owner` tells sessions apart.
inline kelvaron::FileTransferWindow::Handlers sessionHooks(Calls* c, const void* owner, const std::wstring& name) {
  kelvaron::FileTransferWindow::Handlers h;
  h.owner = owner;
  h.peerName = name;
  h.browsesRemote = true;
  // The hooks hold the raw pointer c, so the recorder must stay alive for as long as the window
  // may still call them.
  h.sendFiles = [c](const std::vector<std::wstring>& paths, const std::wstring& folder, uint32_t policy) {
    c->sends.push_back({paths, folder, policy});
  };
  h.pullFile = [c](const std::wstring& path, const std::wstring& folder, uint32_t policy) {
    c->pulls.push_back({path, folder, policy});
    // The size after the push serves as the request id: the first pull answers 1, the second 2, so
    // ids are distinct and never 0.
    return static_cast<uint32_t>(c->pulls.size());
  };
  h.renameRemote = [c](const std::wstring& path, const std::wstring& name) {
    c->renames.emplace_back(path, name);
    return 1u;
  };
  h.deleteRemote = [c](const std::wstring& path) {
    c->deletes.push_back(path);
    return 1u;
  };
  // A test that needs a peer with fewer abilities replaces or adds a hook on the returned struct
  // before it binds, as is done with canPull, which stays unset here.
  h.canEditRemote = [] { return true; };
  h.hasSameNamePolicy = [] { return true; };
  h.listRemote = [c](const std::wstring& folder) {
    c->listed.push_back(folder);
    return static_cast<uint32_t>(c->listed.size());
  };
  h.makeRemoteFolder = [c](const std::wstring& path) {
    c->madeFolders.push_back(path);
    return 1u;
  };
  h.pauseTask = [c](uint64_t id, bool paused) { c->pauses.emplace_back(id, paused); };
  h.cancelTask = [c](uint64_t id) { c->cancels.push_back(id); };
  // This hook and the setter share one flag, so a click on the switch can be read back from the
  // recorder.
  h.peerMayBrowse = [c] { return c->mayBrowse; };
  h.setPeerMayBrowse = [c](bool on) { c->mayBrowse = on; };
  return h;
}

inline kelvaron::FsEntry entry(const std::wstring& folder, const std::wstring& name, bool isFolder, uint64_t size = 0,
                               int64_t modified = 1700000000, bool hidden = false) {
  kelvaron::FsEntry e;
  e.name = name;
  // Adds a backslash unless the folder already ends in one: "D:\dst" and "a.txt" give
  // "D:\dst\a.txt", while "C:\" gives "C:\a.txt". An empty folder leaves the bare name, and
  // testing for it first keeps back() off an empty string.
  e.path = folder + (folder.empty() || folder.back() == L'\\' ? L"" : L"\\") + name;
  e.is_folder = isFolder;
  e.size = size;
  e.modified = modified;
  e.hidden = hidden;
  return e;
}

inline kelvaron::FsListing listing(const std::wstring& folder, std::vector<kelvaron::FsEntry> entries, bool ok = true) {
  kelvaron::FsListing l;
  l.path = folder;
  l.ok = ok;
  l.entries = std::move(entries);
  return l;
}

class TransferWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    // The listing time-out runs in 40 ms; every other delay as asked.
    kelvaron::set_ui_timer_delay_for_tests([this](uint32_t ms) {
      // Counts the listing time-outs as they are armed, so a test can tell that one was started
      // without waiting for it to run out.
      if (ms == kelvaron::kListTimeoutMs) ++timeoutsArmed;
      return ms == kelvaron::kListTimeoutMs ? 40u : ms;
    });
    // Made after the delay hook is in place, so that timers started while the window opens already
    // go through it.
    window = std::make_unique<kelvaron::FileTransferWindow>();
    ASSERT_TRUE(window->Open());
    ShowWindow(window->hwnd, SW_SHOW);
    window->BringToFront();
    // Widget rectangles and the scale mean nothing before the first layout, so the set-up waits
    // until the window has a host and a width.
    ASSERT_TRUE(kvtest::pump_until([&] { return window->host && window->dipWidth > 0; }));
    kvtest::pump();
  }
  void TearDown() override {
    // The window goes first, while the recorder its hooks point to still exists. The delay hook
    // captures this fixture and must be taken out before the fixture is gone.
    window.reset();
    kvtest::pump();
    kelvaron::set_ui_timer_delay_for_tests(nullptr);
  }

  kelvaron::FilePane& left() { return *window->local; }
  kelvaron::FilePane& right() { return *window->remote; }
  ui::Host& host() { return *window->host; }
  std::wstring lastToast() {
    // An empty string stands for no toast stack or no toasts, so comparing with a text also checks
    // that a toast was shown.
    return host().toastStack && !host().toastStack->toasts.empty() ? host().toastStack->toasts.back().text : L"";
  }
  size_t toastCount() { return host().toastStack ? host().toastStack->toasts.size() : 0; }
  ui::Menu* menu() {
    // Searches from the topmost layer down and passes over menus that are closing, so an answered
    // question no longer counts as open even while its layer is still there.
    for (auto it = host().layers.rbegin(); it != host().layers.rend(); ++it) {
      if (auto* m = dynamic_cast<ui::Menu*>(it->get()); m && !m->closing) return m;
    }
    return nullptr;
  }
  std::vector<std::wstring> menuTexts() {
    std::vector<std::wstring> out;
    if (ui::Menu* m = menu()) {
      for (const ui::MenuItem& item : m->items) out.push_back(item.separator ? L"-" : item.text);
    }
    return out;
  }
  // Binds the stand-in and answers the root listing the bind asks for.
  void bindSession(const void* owner = nullptr, const std::wstring& name = L"办公室电脑") {
    // Without an owner the fixture's own address is used. Binding again with another address makes
    // the window see a different session, even though both report to the same recorder.
    window->bind(sessionHooks(&calls, owner ? owner : this, name), name);
  }
  // Selects the rows (by check box state) whose keys are listed.
  void select(kelvaron::FilePane& pane, const std::vector<std::wstring>& keys) {
    kelvaron::RowTable& t = *pane.list;
    // The selection holds row indices, not keys, so the rows must be in place before this runs. A
    // key that matches no row is dropped silently.
    t.selection.clear();
    for (size_t i = 0; i < t.rows.size(); ++i) {
      for (const std::wstring& k : keys) {
        if (t.rows[i].key == k) t.selection.insert(static_cast<int>(i));
      }
    }
    // The set was changed directly, behind the table's back, so the callback is called by hand to
    // let what depends on the selection follow.
    if (t.onSelectionChanged) t.onSelectionChanged();
  }
  POINT screenCentre(ui::Widget& w) {
    // The rectangle is in device-independent units and the click needs screen pixels: edges at 100
    // and 140 with a scale of 1.5 give a centre of 180 in the client area.
    const ui::Rect r = w.AbsoluteRect();
    POINT p{static_cast<LONG>(std::lround((r.left + r.right) / 2 * window->scale)),
            static_cast<LONG>(std::lround((r.top + r.bottom) / 2 * window->scale))};
    ClientToScreen(window->hwnd, &p);
    return p;
  }

  // Declared before the window, so the preference scope and the log capture are set up before it
  // and outlive it.
  kvtest::PrefRootScope prefs;
  kvtest::LogCapture log;
  std::unique_ptr<kelvaron::FileTransferWindow> window;
  Calls calls;
  int timeoutsArmed = 0;
};

}  // namespace xfertest
