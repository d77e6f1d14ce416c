// The session window's sessions: the pane of each engine, the tabs and the
// active one, what each pane's events change in the window, the title, and
// when the window shows.
#include <algorithm>

#include "app/kit/Box.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// Null means this window has no pane for the engine. openSession relies on that answer to tell a
// new session from one to reopen.
SessionPane* RemoteWindow::paneOf(const SessionEngine* engine) const {
  for (SessionPane* pane : panes) {
    if (pane->engine == engine) return pane;
  }
  return nullptr;
}

// A pane can exist without a tab: dropTab takes it out of tabs and leaves it in panes. A null pane
// has none.
bool RemoteWindow::hasTab(const SessionPane* pane) const {
  return pane && std::find(tabs.begin(), tabs.end(), pane) != tabs.end();
}

bool RemoteWindow::visible() const { return hwnd && IsWindowVisible(hwnd); }
bool RemoteWindow::minimised() const { return hwnd && IsIconic(hwnd); }

// An empty device code overrides the mode, so the title is never blank or left with a dangling
// separator. Mode 1 gives the code alone, mode 2 the label and the code, any other mode the label.
std::wstring RemoteWindow::paneTitle(const SessionPane* pane) const {
  const std::wstring label = pane->peerLabel();
  if (pane->deviceCode.empty()) return label;
  if (pane->tabLabelMode == 1) return pane->deviceCode;
  if (pane->tabLabelMode == 2) return label + L" · " + pane->deviceCode;
  return label;
}

SessionPane* RemoteWindow::openSession(SessionEngine* engine, HWND openerWindow, const SessionOptions& options,
                                       const std::wstring& code) {
  if (!paneOf(engine)) {
    // A session whose tab lives in another window opens there again.
    for (RemoteWindow* other : instances()) {
      if (other == this) continue;
      SessionPane* there = other->paneOf(engine);
      // A pane without a tab in the other window does not count; the session then opens here.
      if (there && other->hasTab(there)) {
        LOG_INFO("session window: reopening the session in the %s window, its tab is there",
                 other->detached ? "detached" : "main");
        // The call goes only one level deep, because the other window finds the engine among its
        // own panes and skips this search.
        return other->openSession(engine, openerWindow, options, code);
      }
    }
  }
  opener = openerWindow;
  SessionPane* pane = paneOf(engine);
  if (!pane) {
    pane = paneArea_->Add(std::make_unique<SessionPane>(engine, hwnd));
    pane->SetVisible(false);
    panes.push_back(pane);
    wirePane(pane);
    // The view forwards keys only while the window's own key grab is not running.
    pane->view->keyForwarding = !keyGrab.running();
  }
  // Applied to an existing pane as well, so reopening a session takes over the new options.
  pane->applySettings(options, code);
  if (!hasTab(pane)) tabs.push_back(pane);
  // The wishes for key grab and confinement belong to the window. They return to their starting
  // values when this is the only tab, also when that tab is reopened; with more tabs the user's
  // choice stays.
  if (tabs.size() == 1) {
    grabWanted = true;
    confineWanted = confineDefault == 1;
  }
  // The tab must be in the list by now, because showPane ignores a pane without one.
  showPane(pane);
  // The engine presents into the pane's view, through its surface while it has one.
  engine->set_session_window(pane->view->presentWindow());
  pane->view->publishSize();
  return pane;
}

// The handlers capture this window, so a pane that moves to another window has to be wired again
// there, which replaces them all. Events of a pane in the background may refresh the tabs, but the
// title, banner and chips follow the active pane only.
void RemoteWindow::wirePane(SessionPane* pane) {
  pane->onTitleChanged = [this, pane] {
    syncTabs();
    if (pane != active) return;
    syncTitle();
    syncControls();
  };
  pane->onStateChanged = [this, pane](int state) { onPaneState(pane, state); };
  pane->onStageChanged = [this, pane] { onPaneStage(pane); };
  pane->onFrameSize = [this, pane](int width, int height) {
    openAs(pane, width, height);
    if (pane == active) syncControls();
    if (grabWanted) startKeyGrab();
    syncConfine();
  };
  pane->onOpenUnsized = [this, pane] {
    if (hasTab(pane)) openAs(pane, 0, 0);
  };
  pane->onChanged = [this, pane] {
    syncTabs();
    if (pane != active) return;
    syncControls();
    syncConfine();
  };
  pane->onReverse = [this, pane] { fire_callback(onReverse, pane); };
  pane->onBannerChanged = [this, pane] {
    if (pane == active) syncBanner();
  };
  pane->onRelativeMouse = [this, pane](bool) {
    if (pane != active) return;
    syncControls();
    syncConfine();
  };
  pane->onZoomChanged = [this, pane](float) {
    if (pane == active) syncControls();
  };
  pane->onHudChanged = [this, pane] {
    if (pane == active) syncStatsChips();
  };
  pane->onShortcut = [this, pane](int slot) {
    if (pane == active) runHotkey(slot);
  };
  pane->onTopEdge = [this, pane] {
    if (pane == active) onTopEdge();
  };
}

void RemoteWindow::onPaneState(SessionPane* pane, int state) {
  if (state == SessionEngine::Idle) {
    // A late end of a pane that already left the tabs changes nothing.
    if (!hasTab(pane)) return;
    // With no ended page to keep, or no visible window to show it in, the pane goes at once. The
    // return matters: onPaneClosed has been told of the pane by then, so it is not touched again.
    if (pane->stage != kStageClosed || !visible()) {
      removePane(pane);
      return;
    }
    // The ended page stays in its tab until the user closes it.
    const bool anyConnected = std::any_of(tabs.begin(), tabs.end(), [](const SessionPane* p) {
      return p->engineState == SessionEngine::Connected;
    });
    // The open question is dropped if it was about this pane or if no tab is connected any more.
    // When it asks about tab A and tab B ends, it stays as long as some tab is still connected.
    if (pane == askedPane || !anyConnected) {
      dismissConfirm();
      askedPane = nullptr;
    }
    syncTabs();
    if (pane != active) return;
    syncPage();
    syncControls();
    syncConfine();
    return;
  }
  syncTabs();
  if (pane == active) {
    syncControls();
    syncConfine();
  }
  // Connected without a picture yet: the window shows the session's pages
  // (approval, verification, loading) from now on.
  if (state == SessionEngine::Connected && hasTab(pane) && !pane->sizeKnown) openAs(pane, 0, 0);
}

void RemoteWindow::onPaneStage(SessionPane* pane) {
  // The engine is asked directly here, not through the pane's engineState, which holds only what
  // the pane has heard so far.
  if (pane->stage == kStageNone && pane->engine->state() == SessionEngine::Idle && hasTab(pane)) {
    removePane(pane);
    return;
  }
  syncTabs();
  if (pane != active) return;
  syncPage();
  syncControls();
  syncConfine();
}

// Null is allowed and leaves the window without an active pane. Showing the pane that is already
// active refreshes the page and the controls but does not fire onActivePaneChanged.
void RemoteWindow::showPane(SessionPane* pane) {
  if (pane && !hasTab(pane)) return;
  if (pane == active) {
    syncPage();
  } else {
    SessionPane* old = active;
    if (old) {
      // The old pane is switched off while active still points to it, and relative mouse mode is
      // ended so that it does not stay on in a hidden view.
      old->setActive(false);
      if (old->view->relative) old->view->setRelativeMouse(false);
    }
    active = pane;
    // Kept in step with active; it must change here whenever active does.
    activeEngine.store(pane ? pane->engine : nullptr);
    if (pane) {
      pane->view->fullOrMini = fullscreen || mini;
      pane->setActive(true);
    }
    // Runs after active is set, since syncPage reads it to choose between the state page and the
    // pane's view.
    syncPage();
    fire_callback(onActivePaneChanged, pane);
  }
  syncTabs();
  syncBanner();
  syncControls();
  syncTitle();
  syncConfine();
}

bool RemoteWindow::dropTab(SessionPane* pane) {
  auto it = std::find(tabs.begin(), tabs.end(), pane);
  if (it == tabs.end()) return false;
  // Taken before the erase, which makes the iterator invalid.
  const size_t index = static_cast<size_t>(it - tabs.begin());
  if (pane == askedPane) {
    dismissConfirm();
    askedPane = nullptr;
  }
  tabs.erase(it);
  pane->SetVisible(false);
  pane->syncViewShown();
  if (pane == active) {
    // The tab that moved into the gap comes forward, or the last one if the gap was at the end. Of
    // A, B, C, closing B at index 1 shows C; closing C at index 2 gives min(2, 1) and shows B.
    showPane(tabs.empty() ? nullptr : tabs[std::min(index, tabs.size() - 1)]);
  } else {
    syncTabs();
  }
  // The window hides last, after showPane(nullptr) has cleared the active pane.
  if (tabs.empty()) hideWindow();
  return true;
}

// The result of dropTab is ignored on purpose of order only: onPaneClosed fires even for a pane
// that had no tab.
void RemoteWindow::removePane(SessionPane* pane) {
  if (!pane) return;
  dropTab(pane);
  fire_callback(onPaneClosed, pane);
}

void RemoteWindow::syncTitle() {
  if (!hwnd) return;
  // The label may come from the peer: it is shown, never obeyed.
  const std::wstring label = active ? display_safe_text(paneTitle(active)) : utf8_to_wide("远程会话");
  title = format_text(utf8_to_wide("%1 · %2"), {with_product_name(L"%1"), label});
  SetWindowTextW(hwnd, title.c_str());
}

}  // namespace kelvaron
