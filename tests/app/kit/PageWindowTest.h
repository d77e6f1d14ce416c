// A main-window page under test in the kit's test window: the stores of a
// profile folder of the test's own, the application clock held by the test,
// and the layers and the page dropped after each test.
#pragma once

#include <string>

#include "app/kit/KitWindow.h"
#include "app/shell/AppClock.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"

namespace kittest {

template <typename PageT, typename ClockT>
class PageWindowTest : public KitWindowTest {
 protected:
  void SetUp() override {
    KitWindowTest::SetUp();
    kvtest::use_ui_dispatcher();
    kelvaron::set_app_clock_for_tests(&clock_);
  }
  void TearDown() override {
    DismissLayers();
    root().ClearChildren();
    page_ = nullptr;
    kelvaron::set_app_clock_for_tests(nullptr);
    KitWindowTest::TearDown();
  }

  std::wstring lastToast() {
    return host().toastStack && !host().toastStack->toasts.empty() ? host().toastStack->toasts.back().text : L"";
  }

  kvtest::ProfileScope profile_;
  kelvaron::SessionHistory history_{profile_ / L"history.json"};
  kelvaron::TrustStore trust_{profile_ / L"trust.json"};
  kelvaron::DeviceBook book_{profile_ / L"devices.json"};
  ClockT clock_;
  PageT* page_ = nullptr;
};

}  // namespace kittest
