/*
 * Picks the ShowWindow call that the window's state needs, testing for minimised first because
 * IsWindowVisible still reports true for such a window, then raises it.
 */
#include "app/kit/ShowInFront.h"

namespace kelvaron {

void show_in_front(ui::Window& window) {
  if (IsIconic(window.hwnd)) {
    ShowWindow(window.hwnd, SW_RESTORE);
  } else if (!IsWindowVisible(window.hwnd)) {
    ShowWindow(window.hwnd, SW_SHOW);
  }
  window.BringToFront();
}

}  // namespace kelvaron
