// The small top-level window of a session's text chat, the same on both
// sides: a title bar and the conversation view. The owner supplies the title
// and the other side's name, sends what the window hands it (onSend), adds
// incoming messages to the view and decides when the window shows. On the
// host the owner sets refuseControllerInput: a message whose last input was
// injected for the controller is refused, since a message sent from the host
// must come from its own user. Closing only hides the window.
//
// UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/kit/ControllerInput.h"
#include "ui/window/Window.h"

namespace kelvaron {

class ChatView;
class TitleBar;

constexpr wchar_t kChatWindowClass[] = L"KelvaronChat";
constexpr UINT kChatFocusMessage = WM_APP + 0x32;
constexpr int kChatWidthDip = 380;
constexpr int kChatHeightDip = 560;
constexpr DWORD kChatFlashFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;

#if defined(KELVARON_TEST_BUILD)
// Test builds: taskbar flashes go to this in place of FlashWindowEx
// (nullptr restores it).
void set_chat_flasher_for_tests(std::function<void(HWND window, DWORD flags)> flasher);
#endif
// FlashWindowEx with the flags, no count and the default rate.
void flash_taskbar(HWND window, DWORD flags);

class ChatWindow : public ui::Window {
 public:
  ChatWindow();
  ~ChatWindow() override;

  bool create(HWND ownerWindow, const std::wstring& windowTitle, HWND anchorWindow);
  void setTitle(const std::wstring& windowTitle, const std::wstring& peerName);
  void present(bool byUser);
  void onIncoming();
  void flash();
  void place();

  // ui::Window.
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnActivated(bool active) override;
  ui::Color BackgroundColor() const override;

  std::function<bool(const std::wstring&)> onSend;
  std::function<void()> onUserActivity;
  bool refuseControllerInput = false;
  bool lastInputFromController = false;
  ControllerInputState inputState{};
  bool presenting = false;
  bool placed = false;
  HWND anchor = nullptr;
  std::wstring windowTitle;
  TitleBar* titleBar = nullptr;
  ChatView* view = nullptr;

 private:
  bool sendGate(const std::wstring& text);
  void userActivity();
  void focusEdit();
};

}  // namespace kelvaron
