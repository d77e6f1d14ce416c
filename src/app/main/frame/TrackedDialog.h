// A modeless question the main window keeps a pointer to while it is open:
// the pointer is forgotten when the dialog closes, and the window can
// withdraw the dialog without an answer.
//
// UI thread only.
#pragma once

#include <memory>

#include "app/kit/Dialog.h"

namespace kelvaron {

// Shows the dialog and keeps it in `slot` until it closes; `alive` (the
// owner's flag) guards a slot whose owner is gone. The slot is null when the
// dialog cannot be made.
void showTrackedDialog(DialogSpec spec, DialogWindow** slot, std::shared_ptr<bool> alive);
// Closes the dialog in `slot` without an answer and empties the slot.
void withdrawTrackedDialog(DialogWindow** slot);

}  // namespace kelvaron
