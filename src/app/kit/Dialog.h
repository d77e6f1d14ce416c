// The application's question windows: one by-value record describing a
// question (DialogSpec) and the top-level window that asks it (DialogWindow),
// shown modeless (showDialog: the answer arrives through a callback) or modal
// (runDialog: a message loop of its own returns the answer).
//
// UI thread only: the dialogs, their timers and the list of open modeless
// dialogs. Engines reach dialogs only through tasks posted to the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/ControllerInput.h"
#include "app/kit/Icons.h"
#include "ui/window/Window.h"

namespace ui {
class CheckBox;
}

namespace kelvaron {

class ActionButton;
class Box;
class TextField;
class TextView;

constexpr wchar_t kDialogClass[] = L"KelvaronDialog";
constexpr UINT_PTR kDialogDelayTimer = 28929;
constexpr UINT_PTR kDialogCountdownTimer = 28930;
// Option i is bit i of a 32-bit word.
constexpr size_t kMaxDialogOptions = 32;
// A click this soon after reposition moved the dialog was aimed at what lay
// there before.
constexpr int64_t kDialogClickGuardMs = 300;

struct DialogButton {
  std::wstring label;
  std::function<void()> action;
};

struct DialogOption {
  std::wstring label;
  bool checked = false;
  uint8_t group = 0;  // 0 or 1
};

struct DialogInput {
  std::wstring placeholder;
  std::wstring value;
  int32_t maxLength = 0;  // 0 or less: the field's own limit
  bool secret = false;
};

struct DialogRow {
  std::wstring text;
  std::wstring buttonText;
  std::function<void()> action;
};

struct DialogSpec {
  std::wstring title;
  std::wstring peerName;
  std::wstring peerDetail;
  std::wstring peerNote;
  std::wstring message;
  std::vector<DialogButton> extraButtons;
  std::wstring highlight;
  std::wstring alertTitle;
  std::wstring alertDetail;
  std::wstring detailLabel;
  std::wstring detailText;
  std::wstring optionsTitle;
  std::wstring sensitiveOptionsTitle;
  std::vector<DialogOption> options;
  int32_t optionColumns = 2;
  std::function<void(bool accepted, bool checked, uint32_t optionBits)> onOptions;
  std::vector<DialogInput> inputs;
  std::function<std::wstring(const std::vector<std::wstring>& values)> validate;
  std::function<void(bool accepted, const std::vector<std::wstring>& values)> onInputs;
  std::function<void(bool accepted, bool checked, const std::vector<std::wstring>& values)> onInputsChecked;
  std::wstring rowsTitle;
  std::vector<DialogRow> rows;
  std::wstring okText = L"确定";
  std::wstring cancelText = L"取消";
  std::wstring checkText;
  bool checked = false;
  bool requireCheck = false;
  bool danger = false;
  bool focusCancel = false;
  Icon icon = kNoIcon;
  int32_t okDelayMs = 0;
  bool holdCancel = false;
  int32_t countdownMs = 0;
  std::wstring countdownFormat = L"%1 秒";
  std::wstring hint;
  int32_t placement = 0;  // 1: corner of the work area; otherwise centred over the owner
  HWND anchor = nullptr;
  bool noActivate = false;
  bool localOnly = false;
  HWND owner = nullptr;
  std::function<void(bool accepted, bool checked)> onResult;
};

class DialogWindow : public ui::Window {
 public:
  explicit DialogWindow(DialogSpec dialogSpec);
  ~DialogWindow() override;  // destroys a window that still exists first

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnDestroyed() override;

  // Creates, places and shows the window and starts its timers; false when
  // the window cannot be made.
  bool Open();
  // Dismisses the dialog without an answer: no result callback runs.
  void close();
  // Measures and places an open dialog again after its content or its anchor
  // changed.
  void reposition();

  std::function<void()> onClosed;
  DialogSpec spec;

  ActionButton* primaryButton = nullptr;
  ActionButton* secondaryButton = nullptr;
  ui::CheckBox* checkBox = nullptr;
  std::vector<ui::CheckBox*> optionBoxes;
  std::vector<TextField*> fields;
  TextView* errorLabel = nullptr;
  TextView* countdownLabel = nullptr;
  TextView* hintLabel = nullptr;
  Box* hintBox = nullptr;

  int32_t countdownLeftMs = 0;
  int64_t lastMoveMs = 0;  // app_now_ms of the last move made by reposition; 0 = never
  bool delayElapsed = false;
  bool finished = false;
  bool accepted = false;
  bool lastInputFromController = false;
  ControllerInputState inputState{};
  bool lastKeyFromController = false;
  bool* modalDone = nullptr;  // runDialog's loop flag; null when modeless

 private:
  void addOptionGroup(ui::Widget* body, uint8_t group, const std::wstring& heading, int ink);
  void place(bool keepMonitor);
  void updateCountdown();
  void updatePrimaryForCheck();
  void finish(bool accept);
  void returnActivation();
};

// Enables or disables the widget and repaints it.
void setWidgetEnabled(ui::Widget* widget, bool value);

// Shows a modeless dialog; null when its window cannot be made. The pointer
// stays valid until the dialog's window is destroyed (drop it in onClosed).
DialogWindow* showDialog(DialogSpec spec);

// Shows a modal dialog with a message loop of its own and returns whether it
// was accepted. A quit message that arrives meanwhile closes the dialog
// unanswered, is posted again with its exit code, and the answer is false.
bool runDialog(DialogSpec spec);

}  // namespace kelvaron
