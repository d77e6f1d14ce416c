// The remote page on the kit's shared test window, over stores on real files
// in a profile folder of the test's own (the device preferences are the
// program's own, on that profile), with the application clock in the test's
// hand and every callback of the page recorded.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/kit/KitWindow.h"
#include "app/kit/PageWindowTest.h"
#include "app/kit/TextView.h"
#include "app/pages/RemotePage.h"
#include "app/shell/AppClock.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "host/input/InputInjector.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"

namespace hometest {

class TestClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return nowMs; }
  int64_t wall() override { return wallMs; }
  int64_t nowMs = 1'000'000;
  int64_t wallMs = 1715133600000;  // 2024-05-08 02:00 UTC
};

using kittest::collect;
using kittest::findItem;
using kittest::itemTexts;

// The texts of the visible text views under `w` (hidden subtrees left out).
inline void visibleTexts(const ui::Widget* w, std::vector<std::wstring>* out) {
  if (!w->visible) return;
  if (const auto* t = dynamic_cast<const kelvaron::TextView*>(w)) out->push_back(t->text);
  for (const auto& child : w->children) visibleTexts(child.get(), out);
}
inline std::vector<std::wstring> textsOf(const ui::Widget* w) {
  std::vector<std::wstring> out;
  visibleTexts(w, &out);
  return out;
}

// Whether the widget and every ancestor are visible.
inline bool shownOnScreen(const ui::Widget* w) {
  for (; w; w = w->parent) {
    if (!w->visible) return false;
  }
  return true;
}

using kittest::typeText;

class HomePageTest : public kittest::PageWindowTest<kelvaron::RemotePage, TestClock> {
 protected:

  kelvaron::RemotePage& open() {
    auto page = std::make_unique<kelvaron::RemotePage>(kelvaron::DeviceStores{&book_, &history_, &trust_});
    page->onConnect = [this](const std::wstring& code, const std::wstring& pass) {
      connects_.push_back(code + L"|" + pass);
    };
    page_ = Place(std::move(page), ui::Rect{0, 0, 640, 420});
    kvtest::pump();
    return *page_;
  }
  // The widget's centre as a screen point.
  POINT centre(const ui::Widget* w) const {
    const ui::Rect r = w->AbsoluteRect();
    return Screen((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  void click(const ui::Widget* w, ULONG_PTR extra = 0) { kvtest::click_with_extra(centre(w), extra); }
  // A click on the text of a field, clear of the tools at its right end.
  void clickText(const ui::Widget* w) {
    const ui::Rect r = w->AbsoluteRect();
    kvtest::click_with_extra(Screen(r.left + 16, (r.top + r.bottom) / 2), 0);
  }
  size_t toastCount() { return host().toastStack ? host().toastStack->toasts.size() : 0; }

  std::vector<std::wstring> connects_;
};

}  // namespace hometest
