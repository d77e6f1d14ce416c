// The Host's openers of the concrete layers: menus, in-window dialogs and
// toasts.
#include "ui/controls/Button.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace ui {

Menu* Host::ShowMenu(std::vector<MenuItem> items, float x, float y, Widget* anchor, bool fromKeyboard) {
  // The point becomes an empty rectangle with left equal to right and top equal to bottom, so when
  // Menu::Place flips the menu to the other side it still starts from that same point.
  return OpenMenu(std::move(items), MenuPlacement::AtPoint, {x, y, x, y}, anchor, fromKeyboard);
}

Menu* Host::ShowContextMenu(std::vector<MenuItem> items, const ContextMenuEvent& e, Widget* anchor) {
  return ShowMenu(std::move(items), e.x, e.y, anchor, e.fromKeyboard);
}

Menu* Host::ShowMenuBelow(std::vector<MenuItem> items, const Rect& anchorRect, Widget* anchor, bool fromKeyboard) {
  return OpenMenu(std::move(items), MenuPlacement::Below, anchorRect, anchor, fromKeyboard);
}

Menu* Host::OpenMenu(std::vector<MenuItem> items, MenuPlacement placement, const Rect& anchorRect, Widget* anchor,
                     bool fromKeyboard) {
  // An empty list opens no layer; callers get null and must allow for it.
  if (items.empty()) return nullptr;
  HostRef ref(this);
  auto menu = std::make_unique<Menu>(std::move(items));
  // Menu::Place works from placement and anchorRect, so both are filled in before PushLayer takes
  // the menu over.
  menu->placement = placement;
  menu->anchorRect = anchorRect;
  menu->anchorWidget = anchor;
  Menu* raw = static_cast<Menu*>(PushLayer(std::move(menu)));
  if (fromKeyboard) raw->SetHighlight(raw->FirstSelectable());
  raw->StartAnimation();
  return raw;
}

Dialog* Host::ShowDialog(DialogOptions options) {
  HostRef ref(this);
  Dialog* dialog = static_cast<Dialog*>(PushLayer(std::make_unique<Dialog>(std::move(options))));
  dialog->fade.Retarget(1, motionMs(kDialogFadeInMs), EaseOut);
  dialog->StartAnimation();
  // Content that can take the focus wins over the buttons; focusCancel matters only when there is
  // none, and without a cancel button it falls back to okButton.
  Widget* target = firstFocusable(dialog->content);
  if (!target) {
    target = (dialog->options.focusCancel && dialog->cancelButton) ? static_cast<Widget*>(dialog->cancelButton)
                                                                   : static_cast<Widget*>(dialog->okButton);
  }
  SetFocus(target, FocusByProgram);
  return dialog;
}

void Host::ShowToast(int tone, const std::wstring& text, bool force) {
  if (toastsSuppressed && !force) return;
  HostRef ref(this);
  if (!toastStack) {
    toastStack.reset(new ToastStack());
    // ToastStack::Place and Push return early without a host, so it is set before either is
    // called.
    toastStack->host = this;
    toastStack->bottomCentred = toastInsetSet != 0;
    toastStack->leftInset = toastInset;
    toastStack->Place(clientRect);
  }
  toastStack->Push(tone, text);
}

void Host::SetToastInset(std::function<float()> inset) {
  HostRef ref(this);
  toastInsetSet = 1;
  toastInset = std::move(inset);
  // A stack that already exists takes the new inset and moves at once; otherwise ShowToast hands
  // the stored values over when it makes one.
  if (toastStack) {
    toastStack->leftInset = toastInset;
    toastStack->bottomCentred = true;
    toastStack->Place(clientRect);
  }
}

void Host::SetToastsSuppressed(bool suppressed) {
  HostRef ref(this);
  toastsSuppressed = suppressed;
  // Cards already up vanish without a fade, and lifting the suppression does not bring them back.
  if (suppressed && toastStack && !toastStack->toasts.empty()) toastStack->Clear();
}

}  // namespace ui
