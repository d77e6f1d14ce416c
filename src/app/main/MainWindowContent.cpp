/*
 * Builds the main window's widget tree and keeps it in step with the app's state. An outer stack
 * switches between the normal view and the lock page; the normal view holds the sidebar, the top
 * bar and an inner stack of pages. The tree owns the widgets, while widgets_ keeps plain pointers
 * that the other methods use, so the tree must be built before a page is shown. A sidebar choice
 * goes to showPage, which refreshes the page before selecting it and then updates the title, the
 * hint and the sidebar.
 */
#include <cmath>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/main/lock/LockPage.h"
#include "app/main/MainWindow.h"
#include "app/main/Sidebar.h"
#include "app/pages/AccountPage.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/MainPages.h"
#include "app/pages/TransferPage.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/Monitors.h"
#include "app/shell/Prefs.h"
#include "engine/presence/PresenceMonitor.h"
#include "core/api/AccountProfile.h"
#include "core/api/AccountText.h"
#include "core/base/Text.h"
#include "engine/account/Account.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

// The titles are in the same order as the pages added in CreateContent, and a page moved in one
// must be moved in the other. Index 4 has an empty title to match the blank page there; an index
// outside 0 to 6 also gives an empty string.
std::wstring mainPageTitle(int index) {
  static const char* const kTitles[] = {"远程控制", "我的设备", "文件传输", "连接记录", "", "设置", "账号"};
  return index >= 0 && index <= 6 ? utf8_to_wide(kTitles[index]) : std::wstring();
}

// Returns the outer stack, whose page 0 is the normal view and page 1 the lock page. Ownership
// moves into the parents as they are filled; the widgets themselves stay where they are, so the
// pointers saved in widgets_ remain valid.
std::unique_ptr<ui::Widget> MainWindow::CreateContent(ui::Host&) {
  auto row = std::make_unique<Box>(Box::Horizontal, 0, Box::Stretch);
  widgets_.sidebar = row->Add(std::make_unique<Sidebar>());
  widgets_.sidebar->onSelect = [this](int item) { showPage(item); };
  Box* column = makeBox(row.get(), Box::Vertical, 0, Box::Stretch);
  column->flex = 1;
  buildTopBar(column);
  auto content = std::make_unique<PageStack>();
  widgets_.contentStack = content.get();
  // Takes the plain pointer before the move, since the unique_ptr is empty afterwards, and returns
  // it with its exact type so that it fits the matching field of widgets_.
  auto page = [this]<typename T>(std::unique_ptr<T> made) {
    T* raw = made.get();
    widgets_.contentStack->add(std::move(made));
    return raw;
  };
  widgets_.remotePage = page(std::make_unique<RemotePage>());
  widgets_.devicesPage = page(std::make_unique<DevicesPage>());
  widgets_.transferPage = page(std::make_unique<TransferPage>());
  widgets_.historyPage = page(std::make_unique<HistoryPage>());
  // A blank page that holds index 4. Without it settings and account would move down from 5 and 6,
  // and the titles and page numbers would no longer match.
  page(std::make_unique<PageStack>());
  widgets_.settingsPage = page(std::make_unique<SettingsPage>());
  widgets_.accountPage = page(std::make_unique<AccountPage>());
  content->flex = 1;
  column->Add(std::move(content));

  auto outer = std::make_unique<PageStack>();
  widgets_.outerStack = outer.get();
  outer->add(std::move(row));
  auto lock = std::make_unique<LockPage>();
  widgets_.lockPage = lock.get();
  outer->add(std::move(lock));
  auto [lockMinimize, lockClose] = makeWindowButtons(widgets_.lockPage->header);
  widgets_.lockPage->minimizeButton = lockMinimize;
  widgets_.lockPage->closeButton = lockClose;
  // The lock page's hook is looked up at the click and not copied here, so it may be set or
  // replaced after the tree is built, and a click before that does nothing.
  lockMinimize->onClick = [this] {
    if (widgets_.lockPage->onMinimize) widgets_.lockPage->onMinimize();
  };
  lockClose->onClick = [this] {
    if (widgets_.lockPage->onClose) widgets_.lockPage->onClose();
  };
  outer->select(0);
  return outer;
}

// Lays out the bar from left to right: sidebar button, title, hint, a stretching spacer, lock
// button and window buttons. The spacer takes the free width and so pushes what follows it to the
// right edge.
Box* MainWindow::buildTopBar(ui::Widget* column) {
  Box* bar = makeBox(column, Box::Horizontal, 12, Box::Center);
  bar->padding = {18, 0, 6, 0};
  bar->minHeight = 44;
  widgets_.sidebarToggle = bar->Add(std::make_unique<IconTool>(Icon::PanelLeftClose, IconTool::Toolbar, 30));
  widgets_.sidebarToggle->tooltip = L"收起侧栏";
  widgets_.sidebarToggle->onClick = [this] { toggleSidebar(); };
  widgets_.titleText = bar->Add(std::make_unique<TextView>(mainPageTitle(kPageRemote), static_cast<int>(ui::TextStyle::Heading),
                                                  Ink::Text));
  Box* hintBox = makeBox(bar, Box::Vertical, 0, Box::Start);
  hintBox->maxWidth = 300;
  hintBox->padding = {0, 4, 0, 0};
  widgets_.hintText = hintBox->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  addSpacer(bar, 0, 0)->flex = 1;
  widgets_.lockButton = bar->Add(std::make_unique<IconTool>(Icon::Lock, IconTool::Toolbar, 30));
  widgets_.lockButton->tooltip = L"锁定";
  // Starts hidden; nothing in the bar's own code shows it.
  widgets_.lockButton->visible = false;
  auto [minimize, close] = makeWindowButtons(bar);
  widgets_.minimizeButton = minimize;
  widgets_.closeButton = close;
  minimize->onClick = [this] { locker_->minimize(); };
  close->onClick = [this] { closeFromButton(); };
  updateCloseButtonTip();
  // Registered as part of the caption, the bar stands in for a title bar.
  captionWidgets.push_back(bar);
  return bar;
}

// Shared by the top bar and the lock page. It sets no click handlers and leaves the close button
// without a tooltip, so each caller adds what it needs.
std::pair<IconTool*, IconTool*> MainWindow::makeWindowButtons(ui::Widget* bar) {
  Box* pair = makeBox(bar, Box::Horizontal, 6, Box::Center);
  auto make = [pair](Icon icon, int style) {
    IconTool* tool = pair->Add(std::make_unique<IconTool>(icon, style, 30));
    tool->width = 38;
    tool->height = 32;
    return tool;
  };
  IconTool* minimize = make(Icon::Minus, IconTool::TitleBar);
  minimize->tooltip = L"最小化";
  IconTool* close = make(Icon::Close, IconTool::TitleClose);
  return {minimize, close};
}

// Ignores an index outside 0 to 6. The refreshing comes before the select so that the page does
// not first appear with old contents.
void MainWindow::showPage(int index) {
  if (index < 0 || index > 6) return;
  // The page being shown is brought up to date first; the remote, devices
  // and transfer pages show who is online.
  if (index == kPageRemote) widgets_.remotePage->syncFrequent();
  if (index == kPageDevices) {
    widgets_.devicesPage->showDeviceBookHealth();
    widgets_.devicesPage->reload();
    scanLan();
  }
  if (index == kPageHistory) {
    widgets_.historyPage->reload();
    refreshAccountDevices();
  }
  // presence_ may be null, in which case the page is shown without asking who is online.
  if (presence_ && (index == kPageRemote || index == kPageDevices || index == kPageTransfer)) presence_->query();
  if (index == kPageSettings) widgets_.settingsPage->refresh();
  widgets_.contentStack->select(index);
  widgets_.titleText->setText(mainPageTitle(index));
  updateTopBarHint();
  widgets_.sidebar->select(index);
}

// The tab is chosen before the page is shown, so settings opens on its first tab and not on the
// one last used.
void MainWindow::openSettings() {
  widgets_.settingsPage->selectTab(0);
  showPage(kPageSettings);
}

// Returns quietly while the widgets or the account part do not exist yet, so it can be called
// during startup.
void MainWindow::updateTopBarHint() {
  if (!widgets_.contentStack || !widgets_.hintText || !account_) return;
  widgets_.hintText->setText(account_->signInGateNote());
}

// Flips the sidebar, saves the choice and resizes the window with its right edge held in place, so
// the content stays put while the left edge moves.
void MainWindow::toggleSidebar() {
  const bool now = !widgets_.sidebar->collapsed;
  widgets_.sidebar->setCollapsed(now);
  widgets_.sidebarToggle->icon = now ? Icon::PanelLeftOpen : Icon::PanelLeftClose;
  widgets_.sidebarToggle->tooltip = now ? L"展开侧栏" : L"收起侧栏";
  widgets_.sidebarToggle->Invalidate();
  pref_set_bool("window/sidebar_collapsed", now);
  const float widthDip = kMainContentWidth + (now ? kSidebarCollapsedWidth : kSidebarWidth);
  RECT r{};
  GetWindowRect(hwnd, &r);
  // GetWindowRect gives pixels but the width is in scaled units. With a right edge at 1500, a
  // width of 800 and a scale of 1.5, left is 1500 - 1200 = 300.
  int left = r.right - static_cast<int>(std::lround(widthDip * scale));
  RECT work{};
  HMONITOR monitor = monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST);
  // If the wider window would pass the left edge of the work area, it starts at that edge instead
  // and the right edge moves. A computed left of -100 with a work area from 0 becomes 0.
  if (monitor && monitors().work_area(monitor, &work) && left < work.left) left = work.left;
  SetBounds(left, r.top, widthDip, kMainHeight);
}

void MainWindow::setSessionsBadge(size_t count) {
  if (widgets_.sidebar && widgets_.sidebar->items[Sidebar::Remote]) {
    widgets_.sidebar->items[Sidebar::Remote]->badge = static_cast<int32_t>(count);
    widgets_.sidebar->items[Sidebar::Remote]->Invalidate();
  }
}

// Fills the sidebar's card from the sign-in state and the relay banner. The account part or its
// account may be null, which counts as signed out; hostSide_ is used without a test and must
// exist.
void MainWindow::syncAccountCard() {
  if (!widgets_.sidebar) return;
  AccountCardText card;
  const Account* account = account_ ? account_->account() : nullptr;
  const AccountSession* s = account ? &account->session() : nullptr;
  // A session object alone is not enough: without a token the user counts as signed out.
  const bool signedIn = s && !s->token.empty();
  if (signedIn) {
    card.name = utf8_to_wide(s->nickname.empty() ? s->email : s->nickname);
    // The email gets its own line only beside a nickname; otherwise it is already the name and
    // would appear twice.
    if (!s->nickname.empty()) card.email = utf8_to_wide(s->email);
    card.letter = account_avatar_letter(utf8_to_wide(account_display_name(*s)));
  } else {
    card.name = utf8_to_wide("登录 / 注册");
  }
  card.status = hostSide_->relayStatusBanner().headline;
  card.note = hostSide_->relayStatusBanner().detail;
  if (!signedIn) {
    const std::wstring need = utf8_to_wide("连接远程设备需要登录");
    // The sign-in reminder is added under the relay's note on a new line, so that neither hides
    // the other.
    card.note = card.note.empty() ? need : card.note + L"\n" + need;
  }
  card.tone = hostSide_->relayStatusBanner().tone == 2 ? Ink::Warning : hostSide_->relayStatusBanner().tone == 3 ? Ink::Danger : Ink::Secondary;
  widgets_.sidebar->setAccount(card);
}

}  // namespace kelvaron
