// The program's icon in the notification area: a tip with the product title,
// a status line and the number of running sessions; a left click that opens
// the main window; a menu with "打开主界面", "设置" and "退出". Every action
// is a callback into the main window, and each one that matters tells whether
// the choice came from input the remote controller injected (marked with
// kInputMarker), so that the main window can refuse quitting or disconnecting
// on the controller's behalf.
//
// UI thread only: the window, its procedure, the menu hook and the callbacks.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvaron {

constexpr UINT kTrayCallbackMessage = WM_APP + 30;
constexpr UINT kTrayIconId = 1;
constexpr wchar_t kTrayWindowClass[] = L"KelvaronTray";
constexpr size_t kMaxTrayTipChars = 127;
constexpr UINT kTraySubmenuFirstId = 4096;
constexpr UINT kTraySubmenuStride = 256;  // entries of one submenu at most

// Item kinds, the main window's tray commands.
constexpr int kTraySeparator = 0;
constexpr int kTrayOpen = 1;
constexpr int kTrayQuit = 2;
constexpr int kTrayAllowRemote = 3;
constexpr int kTrayCopyCode = 4;
constexpr int kTrayLock = 5;
constexpr int kTrayConnect = 6;
constexpr int kTraySessions = 7;
constexpr int kTraySettings = 8;
constexpr int kTrayKickAll = 9;

class Tray {
 public:
  struct Item {
    struct Entry {
      std::wstring label;  // empty: a separator
      std::function<void()> action;  // none: greyed
    };
    int kind = kTraySeparator;
    std::wstring label;
    bool checked = false;
    bool enabled = true;
    int number = -1;  // none
    std::vector<Entry> entries;  // not empty: a submenu
  };

  Tray() = default;
  ~Tray();  // removes the icon and destroys the window
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Fills the title and the icon, makes the hidden window and adds the icon;
  // false when the window cannot be made (the tray then exists without icon).
  bool create();

  bool add_icon();
  void set_tip(const std::wstring& status);
  std::wstring tip_text() const;
  std::vector<Item> menu_entries() const;
  // Runs the kind's action unless it is refused; `index` picks an entry of
  // the kind's submenu (-1: the kind itself).
  void run_entry(int kind, int index, bool remote);
  // Tracks the menu at the cursor and runs the choice.
  void show_menu();

  static LRESULT CALLBACK wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::function<void()> on_open;
  std::function<void(bool remote)> on_quit;
  std::function<void(bool allow, bool remote)> on_allow_remote;
  std::function<void()> on_copy_code;
  std::function<void()> on_lock;
  std::function<void()> on_settings;
  std::function<void()> on_connect;
  std::function<void(bool remote)> on_kick_all;
  // Filled by the main window for its own use; the menu, the tip and the
  // commands here do not read them.
  std::function<std::vector<Item::Entry>()> recent_devices;
  std::function<int()> controller_count;
  bool lock_enabled = false;

  HICON icon = nullptr;  // not owned
  std::wstring title;
  std::wstring status;
  std::wstring code;
  std::vector<Item::Entry> sessions;
  HWND window = nullptr;
  UINT taskbar_created = 0;
  bool icon_added = false;
  bool allow_remote = true;
  bool locked = false;
  bool code_while_locked = false;
  bool menu_open = false;

 private:
  NOTIFYICONDATAW icon_data(UINT flags) const;
};

// The message-filter hook installed while the menu is tracked: notes whether
// a button or key message came during the menu and whether any of them was
// injected by the remote controller.
LRESULT CALLBACK tray_menu_hook(int code, WPARAM wparam, LPARAM lparam);

}  // namespace kelvaron
