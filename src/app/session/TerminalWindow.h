// The top-level window of one remote terminal of a session: a title bar with
// the terminal's status, the terminal view, and a bar shown once the
// terminal has ended (with reopen and close). Every keyboard message goes to
// the view, and Tab never leaves it; closing a running terminal asks first.
// The window sends nothing itself: its owner (the session pane) creates the
// Win32 window, binds the callbacks to the session's terminal and drives the
// state through reset, setRunning, setShellTitle, showEnded and dismiss.
//
// UI thread only. Hidden between terminals and reused by its owner.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/window/Window.h"

namespace kelvaron {

class ActionButton;
class Box;
class TerminalView;
class TextView;
class TitleBar;

constexpr wchar_t kTerminalWindowClass[] = L"KelvaronTerminal";
constexpr UINT kTerminalFocusMessage = WM_APP + 0x33;
constexpr size_t kTerminalTitleUnits = 60;

// The shell's title as the status shows it: cleaned, at most 60 UTF-16
// units (59 when the 60th would be a high surrogate) and then "…".
std::wstring terminal_shell_title(const std::string& raw);

class TerminalWindow : public ui::Window {
 public:
  enum State : int { Hidden = 0, Opening = 1, Running = 2, Ended = 3 };

  TerminalWindow();
  ~TerminalWindow() override;

  std::function<void()> onClose;
  std::function<void()> onReopen;
  std::function<void(int cols, int rows)> onResize;

  // Creates the window ("%1 的终端" with the peer's name), owned by `ownerWindow`.
  bool create(HWND ownerWindow, const std::wstring& peerName);
  void present();
  void reset(int kind);
  // The host confirmed the terminal.
  void setRunning();
  void setShellTitle(const std::string& raw);
  void showEnded(const std::wstring& text, bool canReopen);
  void dismiss();
  // The owner closed the terminal itself: menus and prompts go, the window hides.
  void hideTerminal();
  void refreshStatus();
  // The view may take keys now.
  bool viewTakesKeys() const;

  // ui::Window.
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnResized() override;
  void OnActivated(bool active) override;
  ui::Color BackgroundColor() const override;

  HWND ownerWindow = nullptr;
  bool placed = false;
  std::wstring baseTitle;
  State state = Hidden;
  int shellKind = 0;
  std::string rawShellTitle;
  std::wstring shellTitle;
  bool closePromptOpen = false;
  TitleBar* titleBar = nullptr;
  TerminalView* view = nullptr;
  Box* endedBar = nullptr;
  TextView* endedText = nullptr;
  ActionButton* reopenButton = nullptr;

 private:
  void focusView();
};

}  // namespace kelvaron
