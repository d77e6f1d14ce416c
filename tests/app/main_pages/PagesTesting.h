// The real main window with its pages, host engine and session windows, on
// the people tests' rig (scripted controllers on loopback, let in through the
// window's own request queue), for the pages' callbacks, the device actions,
// updates, notices and the install prompt.
#pragma once

#include <string>

#include "app/main_people/PeopleTesting.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace kvtest {

class PagesTest : public PeopleTest {
 protected:
  // A toast with exactly this text is on the window.
  bool has_toast(const std::wstring& text) {
    if (!w().host->toastStack) return false;
    for (const ui::Toast& t : w().host->toastStack->toasts) {
      if (t.text == text) return true;
    }
    return false;
  }
  bool toasted(const std::wstring& text, DWORD timeout_ms = kSlowMs) {
    return pump_ui_until([&] { return has_toast(text); }, timeout_ms);
  }
};

}  // namespace kvtest
