// What the main window shows in place of its content while the app lock is
// engaged: the padlock, the lock password with its unlock button, a message
// line, the optional button that unlocks through Windows and the optional
// line with this device's code. After wrong passwords it counts the wait
// down once a second. The page decides nothing: it reports through its hooks
// and the main window fills its texts.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "core/signal/UiTimer.h"

namespace kelvaron {

class ActionButton;
class IconTool;
class TextField;
class TextView;

constexpr size_t kLockPasswordMaxChars = 64;

class LockPage : public Box {
 public:
  // Fills the text to show and returns the seconds still to wait.
  using WaitFunction = std::function<int32_t(std::wstring* text)>;

  LockPage();
  ~LockPage() override;

  // The unlock button and Enter: nothing during a wait; an empty field only
  // takes the focus.
  void submit();
  // Empties the field and the message, ends any wait, enables the centre.
  void reset();
  // A failure's text; with `error` the field is emptied and marked.
  void showMessage(const std::wstring& text, bool error);
  // Replaces the wait (an empty function ends it); the message line then
  // follows the wait's text.
  void setWait(WaitFunction wait);
  void tickWait();
  // Off while the lock settings cannot be read: the field and the unlock
  // button stay disabled and only the Windows button can open the lock.
  void setPasswordRoute(bool on);

  std::function<void(const std::wstring& password)> onSubmit;
  std::function<void()> onWindowsUnlock;
  std::function<void()> onMinimize;
  std::function<void()> onClose;

  Box* header = nullptr;
  Box* centre = nullptr;
  TextView* sessionLine = nullptr;
  TextField* passwordField = nullptr;
  ActionButton* unlockButton = nullptr;
  TextView* messageLine = nullptr;
  ActionButton* windowsButton = nullptr;
  TextView* codeLine = nullptr;
  IconTool* minimizeButton = nullptr;
  IconTool* closeButton = nullptr;
  WaitFunction wait;
  bool messageFollowsWait = false;
  bool passwordRoute = true;
  UiTimer tickTimer;
};

}  // namespace kelvaron
