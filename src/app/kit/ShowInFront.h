// Bringing a companion window (chat, terminal, camera) to the user.
#pragma once

#include "ui/window/Window.h"

namespace kelvaron {

// Restores the window when it is minimised, shows it when it is hidden, and
// brings it to the front.
void show_in_front(ui::Window& window);

}  // namespace kelvaron
