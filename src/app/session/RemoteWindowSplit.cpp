// A pane moving between session windows without its session noticing: the
// window it leaves gives it up with its ownership, the window it joins
// adopts it, re-parents its view and becomes the owner of its chat and
// terminal windows. The engine, the link and the view keep running.
#include <algorithm>

#include "app/host/ChatWindow.h"
#include "app/kit/Box.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionStatePage.h"
#include "app/session/TerminalWindow.h"
#include "core/base/Log.h"
#include "engine/session/SessionEngine.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

void hide_view(SessionPane* pane) {
  if (pane->view->relative) pane->view->setRelativeMouse(false);
  if (pane->view->window) ShowWindow(pane->view->window, SW_HIDE);
}

void set_owner(ui::Window* window, HWND owner) {
  if (window && window->hwnd) SetWindowLongPtrW(window->hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
}

}  // namespace

std::unique_ptr<SessionPane> RemoteWindow::detachPane(SessionPane* pane) {
  auto owned = std::find(panes.begin(), panes.end(), pane);
  if (owned == panes.end()) return nullptr;
  const bool wasTab = hasTab(pane);
  if (wasTab) {
    const bool anyOtherConnected = std::any_of(tabs.begin(), tabs.end(), [pane](const SessionPane* p) {
      return p != pane && p->engineState == SessionEngine::Connected;
    });
    if (!anyOtherConnected) dismissConfirm();
    dropTab(pane);  // shows the neighbour, or hides the emptied window
  }
  hide_view(pane);
  if (page && page->pane == pane) page->setPane(nullptr);
  panes.erase(std::find(panes.begin(), panes.end(), pane));
  // This window's host forgets every widget of the pane before it leaves.
  std::vector<ui::Widget*> pending{pane};
  while (!pending.empty()) {
    ui::Widget* w = pending.back();
    pending.pop_back();
    host->OnWidgetDestroyed(w);
    for (const std::unique_ptr<ui::Widget>& child : w->children) pending.push_back(child.get());
  }
  auto it = std::find_if(paneArea_->children.begin(), paneArea_->children.end(),
                         [pane](const std::unique_ptr<ui::Widget>& c) { return c.get() == pane; });
  std::unique_ptr<ui::Widget> widget = std::move(*it);
  paneArea_->children.erase(it);
  widget->parent = nullptr;
  paneArea_->MarkLayoutDirty();
  return std::unique_ptr<SessionPane>(static_cast<SessionPane*>(widget.release()));
}

SessionPane* RemoteWindow::attachPane(std::unique_ptr<SessionPane> pane, bool asTab, const RECT* placement) {
  if (!pane) return nullptr;
  SessionPane* raw = paneArea_->Add(std::move(pane));
  raw->SetVisible(false);
  panes.push_back(raw);
  if (raw->owner != hwnd) {
    raw->setOwner(hwnd);
    set_owner(raw->chatWindow.get(), hwnd);
    set_owner(raw->terminalWindow.get(), hwnd);
  }
  wirePane(raw);
  raw->view->keyForwarding = !keyGrab.running();
  if (!asTab) {
    hide_view(raw);
    return raw;
  }
  tabs.push_back(raw);
  if (tabs.size() == 1) {
    grabWanted = true;
    confineWanted = confineDefault == 1;
  }
  showPane(raw);
  if (!visible() && placement) {
    SetWindowPos(hwnd, nullptr, placement->left, placement->top, placement->right - placement->left,
                 placement->bottom - placement->top, SWP_NOZORDER | SWP_NOACTIVATE);
    placed = true;
  }
  activate();
  raw->view->publishSize();
  if (grabWanted) startKeyGrab();
  syncConfine();
  LOG_INFO("session window: a tab moved in (%s window, %zu tab(s))", detached ? "detached" : "main", tabs.size());
  return raw;
}

}  // namespace kelvaron
