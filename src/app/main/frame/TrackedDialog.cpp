/*
 * Ties a caller's pointer to a dialog's life: closing clears the slot, and withdrawing detaches
 * that handler before it closes the dialog.
 */
#include "app/main/frame/TrackedDialog.h"

#include <utility>

namespace kelvaron {

void showTrackedDialog(DialogSpec spec, DialogWindow** slot, std::shared_ptr<bool> alive) {
  DialogWindow* shown = showDialog(std::move(spec));
  *slot = shown;
  if (!shown) return;
  shown->onClosed = [slot, shown, live = std::move(alive)] {
    // A slot that already holds a newer dialog is left alone.
    if (*live && *slot == shown) *slot = nullptr;
  };
}

void withdrawTrackedDialog(DialogWindow** slot) {
  DialogWindow* dialog = *slot;
  *slot = nullptr;
  if (!dialog) return;
  dialog->onClosed = nullptr;
  dialog->close();
}

}  // namespace kelvaron
