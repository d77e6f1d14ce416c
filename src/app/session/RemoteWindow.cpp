#include "app/session/RemoteWindow.h"

#include <algorithm>

#include "app/kit/Box.h"
#include "app/session/NoticeBanner.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionStatePage.h"
#include "app/shell/Prefs.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "core/base/ProductTitle.h"
#include "engine/session/SessionEngine.h"
#include "ui/controls/Tabs.h"
#include "ui/widget/Host.h"

namespace kelvaron {

RemoteWindow::RemoteWindow() = default;

RemoteWindow::~RemoteWindow() {
  if (hwnd) DestroyWindow(hwnd);
}

bool RemoteWindow::Open() {
  ui::WindowOptions o;
  o.className = kRemoteWindowClass;
  o.title = product_title(L"%1");
  o.width = 1024;
  o.height = 680;
  o.minWidth = 480;
  o.minHeight = 320;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  return Create(o);
}

std::unique_ptr<ui::Widget> RemoteWindow::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  tabStrip_ = root->Add(std::make_unique<ui::Tabs>(std::vector<std::wstring>{}));
  tabStrip_->onSelect = [this](int index) {
    if (index >= 0 && index < static_cast<int>(tabs.size())) showPane(tabs[static_cast<size_t>(index)]);
  };
  banner = root->Add(std::make_unique<Banner>());
  banner->onAction = [this] { openNoticeFolder(); };
  paneArea_ = root->Add(std::make_unique<Box>(Box::Vertical, 0, Box::Stretch));
  paneArea_->flex = 1;
  buildPage();
  return root;
}

SessionPane* RemoteWindow::paneOf(const SessionEngine* engine) const {
  for (SessionPane* pane : panes) {
    if (pane->engine == engine) return pane;
  }
  return nullptr;
}

bool RemoteWindow::hasTab(const SessionPane* pane) const {
  return std::find(tabs.begin(), tabs.end(), pane) != tabs.end();
}

bool RemoteWindow::visible() const { return hwnd && IsWindowVisible(hwnd); }
bool RemoteWindow::minimised() const { return hwnd && IsIconic(hwnd); }

void RemoteWindow::openSession(SessionEngine* engine, HWND owner, const SessionOptions& options,
                               const std::wstring& code) {
  SessionPane* pane = paneOf(engine);
  if (!pane) {
    pane = paneArea_->Add(std::make_unique<SessionPane>(engine, hwnd));
    hostPane(pane);
  }
  if (owner && GetWindow(hwnd, GW_OWNER) != owner) SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
  pane->applySettings(options, code);
  if (!hasTab(pane)) tabs.push_back(pane);
  tabLabelMode = options.tabLabel;
  showPane(pane);
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
  // The engine presents into the pane's view.
  engine->set_session_window(pane->view->window);
}

void RemoteWindow::showPane(SessionPane* pane) {
  if (!hasTab(pane)) return;
  const bool changed = active != pane;
  active = pane;
  for (SessionPane* p : panes) {
    if (p->active != (p == pane)) p->setActive(p == pane);
  }
  syncPage();
  syncTabs();
  syncBanner();
  if (changed && onActivePaneChanged) onActivePaneChanged(pane);
}

void RemoteWindow::activate() {
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  ShowWindow(hwnd, SW_SHOW);
  BringToFront();
}

void RemoteWindow::hostPane(SessionPane* pane) {
  pane->onStageChanged = [this, pane] { paneStageChanged(pane); };
  pane->onBannerChanged = [this, pane] {
    if (pane == active) syncBanner();
  };
  panes.push_back(pane);
}

void RemoteWindow::closeTab(SessionPane* pane) {
  if (!hasTab(pane)) return;
  removeTab(pane);
  if (onTabClosed) onTabClosed(pane);
}

std::unique_ptr<SessionPane> RemoteWindow::detachPane(SessionPane* pane) {
  auto hosted = std::find(panes.begin(), panes.end(), pane);
  if (hosted == panes.end()) return nullptr;
  removeTab(pane);
  panes.erase(hosted);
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
  std::unique_ptr<ui::Widget> owned = std::move(*it);
  paneArea_->children.erase(it);
  owned->parent = nullptr;
  paneArea_->MarkLayoutDirty();
  return std::unique_ptr<SessionPane>(static_cast<SessionPane*>(owned.release()));
}

void RemoteWindow::attachPane(std::unique_ptr<SessionPane> pane, bool asTab, const RECT* placement) {
  if (!pane) return;
  SessionPane* raw = paneArea_->Add(std::move(pane));
  raw->SetVisible(false);
  raw->setOwner(hwnd);
  hostPane(raw);
  if (placement) {
    SetWindowPos(hwnd, nullptr, placement->left, placement->top, placement->right - placement->left,
                 placement->bottom - placement->top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (!asTab) return;
  tabs.push_back(raw);
  showPane(raw);
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
}

void RemoteWindow::removeTab(SessionPane* pane) {
  auto it = std::find(tabs.begin(), tabs.end(), pane);
  if (it == tabs.end()) return;
  const size_t index = static_cast<size_t>(it - tabs.begin());
  tabs.erase(it);
  pane->SetVisible(false);
  pane->syncViewShown();
  if (active == pane) {
    active = nullptr;
    pane->setActive(false);
    if (!tabs.empty()) {
      showPane(tabs[std::min(index, tabs.size() - 1)]);
    } else {
      syncPage();
      syncTabs();
      syncBanner();
      ShowWindow(hwnd, SW_HIDE);
    }
  } else {
    syncTabs();
  }
}

void RemoteWindow::setOpacity(int percent) {
  opacity = std::clamp(percent, 30, 100);
  pref_set_int("session/opacity", opacity);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  if (!(style & WS_EX_LAYERED)) SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED);
  if (!SetLayeredWindowAttributes(hwnd, 0, static_cast<BYTE>(opacity * 255 / 100), LWA_ALPHA)) {
    LOG_WARN("session window: opacity %d%% not applied (error %lu)", opacity, GetLastError());
  }
}

void RemoteWindow::setTabLabelMode(int mode) {
  tabLabelMode = mode >= 0 && mode <= 2 ? mode : 0;
  syncTabs();
}

void RemoteWindow::syncTabs() {
  std::vector<std::wstring> labels;
  int selected = 0;
  for (size_t i = 0; i < tabs.size(); ++i) {
    SessionPane* pane = tabs[i];
    std::wstring text = pane->peerLabel();
    if (tabLabelMode == 1 && !pane->deviceCode.empty()) text = pane->deviceCode;
    if (tabLabelMode == 2 && !pane->deviceCode.empty()) text += L" · " + pane->deviceCode;
    labels.push_back(text);
    if (pane == active) selected = static_cast<int>(i);
  }
  tabStrip_->labels = std::move(labels);
  tabStrip_->selected = selected;
  tabStrip_->MarkLayoutDirty();
  if (active) SetWindowTextW(hwnd, product_title(active->peerLabel() + L" - %1").c_str());
}

void RemoteWindow::paneStageChanged(SessionPane* pane) {
  if (pane->stage == kStageNone && pane->engine->engine_state.load() == SessionEngine::Idle && hasTab(pane)) {
    closeTab(pane);
    return;
  }
  if (pane == active) syncPage();
  syncTabs();
}

void RemoteWindow::OnCloseRequested() {
  // Closing the window ends every session it shows.
  for (SessionPane* pane : std::vector<SessionPane*>(tabs)) {
    pane->endedByUser = true;
    pane->engine->stop();
    if (pane->updateStage()) paneStageChanged(pane);
  }
  for (SessionPane* pane : std::vector<SessionPane*>(tabs)) closeTab(pane);
  ShowWindow(hwnd, SW_HIDE);
}

void RemoteWindow::OnActivated(bool isActive) {
  if (isActive && onWindowActivated) onWindowActivated();
}

}  // namespace kelvaron
