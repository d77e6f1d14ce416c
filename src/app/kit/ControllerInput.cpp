/*
 * Tells whether the current input message was injected, by the marker in its extra info.
 */
#include "app/kit/ControllerInput.h"

#include "host/input/InputInjector.h"

namespace kelvaron {

bool is_controller_input(ControllerInputState& state, UINT message) {
  const bool injected = static_cast<ULONG_PTR>(GetMessageExtraInfo()) == kInputMarker;
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      state[1] = injected ? 1 : 0;
      return injected;
    case WM_KEYUP:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_DEADCHAR:
    case WM_SYSCHAR:
    case WM_SYSDEADCHAR:
    case WM_UNICHAR:
      // Key releases and characters without the marker still count if the latest key press had it;
      // state[0] does the same for the left button.
      return injected || state[1] != 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      state[0] = injected ? 1 : 0;
      return injected;
    case WM_LBUTTONUP:
      return injected || state[0] != 0;
    default:
      return injected;
  }
}

}  // namespace kelvaron
