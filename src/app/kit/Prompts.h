// What the pages share beyond layout: the toast shortcut, the refusal while
// the interface runs for the Windows service, the entries of device menus,
// and two in-window prompts (a destructive confirmation and a one-line text
// question) on the toolkit's dialog layer.
//
// UI thread only. A widget that is not in a window shows nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/layers/Menu.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr wchar_t kServiceModeRefusal[] = L"服务模式界面不支持此操作";
constexpr int kConnectFileTransfer = 2;
constexpr int kConnectViewOnly = 3;

struct DeviceActions {
  std::function<void(const std::string& code, int mode)> connect;
  std::function<void(const std::string& code)> createShortcut;
  std::function<void(const std::string& code)> wake;
};

// The text as a toast of the tone (theme::Tone) on the widget's window.
void toast(ui::Widget* widget, int tone, const std::wstring& text);

// False outside service mode. In service mode shows the refusal toast and
// returns true: the caller abandons the operation.
bool refuseInServiceMode(ui::Widget* widget);

// The online reminder and, when a password is remembered, its removal.
void appendDevicePrefItems(std::vector<ui::MenuItem>& items, ui::Widget* widget, const std::string& code,
                           std::function<void()> changed);
// File transfer, view only and a separator, when `connect` is set.
void appendDeviceConnectItems(std::vector<ui::MenuItem>& items, const std::string& code, const DeviceActions& actions);
// The desktop shortcut and wake-on-LAN, each when its function is set.
void appendDeviceToolItems(std::vector<ui::MenuItem>& items, const std::string& code, const DeviceActions& actions);

void confirmDanger(ui::Widget* widget, const std::wstring& title, const std::wstring& message,
                   const std::wstring& okText, std::function<void()> action);

// `maxLength` counts UTF-16 units; 0 means no limit. The answer is trimmed of
// spaces, tabs and ideographic spaces; a cancel calls nothing.
void askText(ui::Widget* widget, const std::wstring& title, const std::wstring& message,
             const std::wstring& placeholder, const std::wstring& initial, const std::wstring& okText,
             std::function<void(const std::wstring&)> callback, uint64_t maxLength);

// The text cut to at most `maxLength` units (0: uncut) without splitting a
// surrogate pair.
std::wstring cutToUnits(const std::wstring& text, uint64_t maxLength);

}  // namespace kelvaron
