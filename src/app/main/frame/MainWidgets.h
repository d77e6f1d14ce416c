// The main window's widgets as its parts reach them: the frame (the outer
// stack of the shell and the lock page, the sidebar, the top bar and its
// buttons), the content stack and its pages. The window fills them in as it
// makes its content; the toolkit host owns them all.
//
// UI thread only.
#pragma once

namespace kelvaron {

class AccountPage;
class DevicesPage;
class HistoryPage;
class IconTool;
class LockPage;
class PageStack;
class RemotePage;
class SettingsPage;
class Sidebar;
class TextView;
class TransferPage;

struct MainWidgets {
  PageStack* outerStack = nullptr;  // 0 the shell, 1 the lock page
  Sidebar* sidebar = nullptr;
  TextView* titleText = nullptr;
  TextView* hintText = nullptr;
  IconTool* sidebarToggle = nullptr;
  IconTool* lockButton = nullptr;
  IconTool* minimizeButton = nullptr;
  IconTool* closeButton = nullptr;
  LockPage* lockPage = nullptr;
  PageStack* contentStack = nullptr;
  RemotePage* remotePage = nullptr;
  DevicesPage* devicesPage = nullptr;
  TransferPage* transferPage = nullptr;
  HistoryPage* historyPage = nullptr;
  SettingsPage* settingsPage = nullptr;
  AccountPage* accountPage = nullptr;
};

}  // namespace kelvaron
