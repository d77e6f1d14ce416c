/*
 * Ties a notification-area icon to a hidden window and turns clicks on it into the owner's
 * callbacks. Shell events arrive in wnd_proc, which calls on_open or enters show_menu; that builds
 * a popup from menu_entries, tracks it and hands a plain choice to run_entry, where the lock is
 * checked. Meanwhile a thread hook notes in two file-level flags whether input came and whether it
 * carried kInputMarker, and the result travels on as `remote`. The icon and the menu both need the
 * window, so create has to come first.
 */
#include "app/shell/Tray.h"

#include <shellapi.h>

#include <cwchar>

#include "app/shell/ProgramIcon.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/ProductTitle.h"
#include "core/base/Text.h"
#include "host/input/InputInjector.h"

namespace kelvaron {
namespace {

constexpr UINT kNotifySelect = NIN_SELECT;           // 0x400
constexpr UINT kNotifyKeySelect = NIN_KEYSELECT;     // 0x401
constexpr UINT kNotifyBalloonClick = NIN_BALLOONUSERCLICK;  // 0x405
constexpr int kMenuFilterCode = 2;                   // MSGF_MENU

// The hook's flags: touched only on the UI thread, while a menu is tracked.
bool g_input_seen = false;
bool g_remote_input = false;

// Both ranges start just past the plain mouse moves (0x200 and 0xA0), so hovering over the menu
// does not count as input, while buttons, wheel and keys do.
bool is_menu_input(UINT message) {
  return (message >= WM_LBUTTONDOWN && message <= 0x20E) || (message >= WM_NCLBUTTONDOWN && message <= 0xAD) ||
         message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN || message == WM_SYSKEYUP;
}

// The extra info belongs to the message this thread retrieved last, so it must be read before
// another is fetched. The ULONG cast keeps the low 32 bits, dropping a sign extension on 64-bit
// builds.
bool extra_info_is_marked() { return static_cast<ULONG_PTR>(static_cast<ULONG>(GetMessageExtraInfo())) == kInputMarker; }

}  // namespace

LRESULT CALLBACK tray_menu_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* msg = reinterpret_cast<const MSG*>(lparam);
  if (code == kMenuFilterCode && msg && is_menu_input(msg->message)) {
    g_input_seen = true;
    // Sticky: one marked message makes the whole choice remote, even if local input follows it.
    if (!g_remote_input) g_remote_input = extra_info_is_marked();
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

Tray::~Tray() {
  if (icon_added) {
    NOTIFYICONDATAW data = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window) {
    // DestroyWindow sends messages to wnd_proc; with the pointer cleared they get default handling
    // instead of reaching an object being destroyed.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
}

bool Tray::create() {
  title = product_title(L"%1");
  icon = load_app_icon(GetSystemMetrics(SM_CXSMICON));
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wnd_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kTrayWindowClass;
  RegisterClassExW(&wc);  // already registered by an earlier tray: fine
  // An invisible top-level window, not a message-only one, because the TaskbarCreated broadcast
  // does not reach message-only windows.
  window = CreateWindowExW(0, kTrayWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    LOG_WARN("tray: no window (%lu), no icon", GetLastError());
    return false;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Lets Explorer's broadcast through when this process runs at a higher integrity level, where
  // Windows would otherwise filter it out.
  if (taskbar_created) ChangeWindowMessageFilterEx(window, taskbar_created, MSGFLT_ALLOW, nullptr);
  add_icon();
  return true;
}

NOTIFYICONDATAW Tray::icon_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon;
  // Cut to 127 UTF-16 units for the 128-unit szTip; the zeroed struct supplies the terminator that
  // wcsncpy leaves out for a full-length tip.
  const std::wstring tip = tip_text().substr(0, kMaxTrayTipChars);
  wcsncpy(data.szTip, tip.c_str(), kMaxTrayTipChars);
  return data;
}

bool Tray::add_icon() {
  NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  icon_added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (icon_added) {
    // Version 4 has to be requested again after an add; it makes the shell send WM_CONTEXTMENU and
    // NIN_SELECT, with the event in the low word of lparam.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  return icon_added;
}

void Tray::set_tip(const std::wstring& new_status) {
  // Stored even without an icon, so that a later add_icon shows it.
  status = new_status;
  if (!icon_added) return;
  NOTIFYICONDATAW data = icon_data(NIF_TIP | NIF_SHOWTIP);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

std::wstring Tray::tip_text() const {
  std::wstring tip = title;
  if (!status.empty()) tip += L"\n" + status;
  if (!sessions.empty()) tip += L"\n" + format_text(L"%1 个会话进行中", {std::to_wstring(sessions.size())});
  return tip;
}

std::vector<Tray::Item> Tray::menu_entries() const {
  std::vector<Item> items;
  items.push_back({kTrayOpen, L"打开主界面"});
  if (!locked) items.push_back({kTraySettings, L"设置"});
  items.push_back({kTraySeparator, L""});
  items.push_back({kTrayQuit, L"退出"});
  return items;
}

// `remote` is passed on to the callbacks that take it, not judged here. Opening, quitting and
// locking work in the locked state too; copying the code then needs code_while_locked, and the
// remaining kinds are refused after the switch.
void Tray::run_entry(int kind, int index, bool remote) {
  const auto call = [](const auto& callback, auto... args) {
    if (callback) callback(args...);
  };
  switch (kind) {
    case kTrayOpen:
      call(on_open);
      return;
    case kTrayQuit:
      call(on_quit, remote);
      return;
    case kTrayLock:
      call(on_lock);
      return;
    case kTrayCopyCode:
      if (!code.empty() && (!locked || code_while_locked)) call(on_copy_code);
      return;
    default:
      break;
  }
  if (locked || kind < kTrayOpen || kind > kTrayKickAll) return;
  if (kind == kTrayAllowRemote) {
    call(on_allow_remote, !allow_remote, remote);
  } else if (kind == kTraySettings) {
    call(on_settings);
  } else if (kind == kTrayKickAll) {
    call(on_kick_all, remote);
  } else if (index < 0) {
    if (kind == kTrayConnect) call(on_connect);
  } else {
    for (const Item& item : menu_entries()) {
      if (item.kind != kind) continue;
      int labelled = 0;
      for (const Item::Entry& entry : item.entries) {
        if (entry.label.empty()) continue;
        if (labelled++ == index) {
          const std::function<void()> action = entry.action;  // a copy: the action may change the menu
          if (action) action();
          return;
        }
      }
      return;
    }
  }
}

void Tray::show_menu() {
  // Tracking pumps messages, so a second click on the icon can arrive here while the menu is still
  // up.
  if (menu_open) return;
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const std::vector<Item> items = menu_entries();
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.kind == kTraySeparator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT state = (item.checked ? MF_CHECKED : 0) | (item.enabled ? 0 : MF_GRAYED);
    const std::wstring label = escape_ampersands(item.label);
    if (item.entries.empty()) {
      AppendMenuW(menu, MF_STRING | state, static_cast<UINT_PTR>(item.kind), label.c_str());
      continue;
    }
    HMENU sub = CreatePopupMenu();
    if (!sub) continue;
    for (size_t j = 0; j < item.entries.size() && j < kTraySubmenuStride; ++j) {
      const Item::Entry& entry = item.entries[j];
      if (entry.label.empty()) {
        AppendMenuW(sub, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      // Packs both positions into one id: item 2, entry 3 gives 4096 + 2 * 256 + 3 = 4611. The
      // loop's limit keeps ids out of the next item's range.
      const UINT id = kTraySubmenuFirstId + kTraySubmenuStride * static_cast<UINT>(i) + static_cast<UINT>(j);
      AppendMenuW(sub, MF_STRING | (entry.action ? 0 : MF_GRAYED), id, escape_ampersands(entry.label).c_str());
    }
    AppendMenuW(menu, MF_POPUP | state, reinterpret_cast<UINT_PTR>(sub), label.c_str());
  }
  SetMenuDefaultItem(menu, kTrayOpen, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without this the menu would stay open when the user clicks elsewhere; the WM_NULL posted after
  // tracking belongs to the same pattern.
  SetForegroundWindow(window);
  menu_open = true;
  g_input_seen = false;
  g_remote_input = false;
  HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, tray_menu_hook, nullptr, GetCurrentThreadId());
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
  // With no message recorded, for instance because the hook could not be installed, the last
  // message's extra info decides.
  const bool remote = g_input_seen ? g_remote_input : extra_info_is_marked();
  if (hook) UnhookWindowsHookEx(hook);
  menu_open = false;
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen >= 1 && chosen < kTraySubmenuFirstId) {
    run_entry(static_cast<int>(chosen), -1, remote);
  } else if (chosen >= kTraySubmenuFirstId && !locked) {
    // Unpacks the id: 4611 gives 515 / 256 = 2 and 4611 % 256 = 3; the modulo needs no subtraction
    // because 4096 is a multiple of 256.
    const size_t i = (chosen - kTraySubmenuFirstId) / kTraySubmenuStride;
    const size_t j = chosen % kTraySubmenuStride;
    if (i < items.size() && j < items[i].entries.size()) {
      const std::function<void()> action = items[i].entries[j].action;
      if (action) action();
    }
  }
}

LRESULT CALLBACK Tray::wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!tray) return DefWindowProcW(window, message, wparam, lparam);
  if (tray->taskbar_created && message == tray->taskbar_created) {
    // A new notification area (Explorer restarted): the icon is gone from it.
    tray->icon_added = false;
    tray->add_icon();
    return 0;
  }
  if (message == kTrayCallbackMessage) {
    const UINT event = LOWORD(lparam);
    if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
      tray->show_menu();
    } else if (event == WM_LBUTTONUP || event == kNotifySelect || event == kNotifyKeySelect ||
               event == kNotifyBalloonClick) {
      if (tray->on_open) tray->on_open();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kelvaron
