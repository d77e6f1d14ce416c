// The devices page on the kit's shared test window, over stores on real files
// in a profile folder of the test's own and preferences under a registry root
// of its own; the helpers read what the window shows (rows, toasts, dialogs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/kit/KitWindow.h"
#include "app/kit/TextField.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPageTesting.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace devicestest {

// This computer's device code as the tests' pages know it.
constexpr char kOwnCode[] = "900000001";

inline std::wstring lastToast(ui::Host& h) {
  return h.toastStack && !h.toastStack->toasts.empty() ? h.toastStack->toasts.back().text : L"";
}
inline int lastTone(ui::Host& h) {
  return h.toastStack && !h.toastStack->toasts.empty() ? h.toastStack->toasts.back().tone : -1;
}
inline size_t toastCount(ui::Host& h) { return h.toastStack ? h.toastStack->toasts.size() : 0; }

class DevicesPageTest : public kittest::KitWindowTest {
 protected:
  void SetUp() override {
    KitWindowTest::SetUp();
    kvtest::use_ui_dispatcher();
  }
  void TearDown() override {
    DismissLayers();
    root().ClearChildren();
    page_ = nullptr;
    KitWindowTest::TearDown();
  }
  kelvaron::DevicesPage& open() {
    auto page = std::make_unique<kelvaron::DevicesPage>(kelvaron::DeviceStores{&book_, &history_, &trust_});
    page_ = page.get();
    page_->ownCode = kOwnCode;
    page_->onConnect = [this](const std::string& code) { connected_.push_back(code); };
    page_->onChanged = [this] { ++changes_; };
    Place(std::move(page), ui::Rect{0, 0, 720, 560});
    page_->reload();
    kvtest::pump();
    return *page_;
  }
  // Codes of the rows as shown, sections in order.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const kelvaron::DeviceItem* item : page_->panel->items) out.push_back(item->entry.code);
    return out;
  }
  kelvaron::DeviceItem* item(const std::string& code) {
    for (kelvaron::DeviceItem* i : page_->panel->items) {
      if (i->entry.code == code) return i;
    }
    return nullptr;
  }
  void type(const std::wstring& text) {
    page_->searchField->textBox->SetText(text);
    page_->refresh();
  }
  void fill() {
    using kelvaron::DeviceBook;
    ASSERT_EQ(book_.add("100000001", "PC10"), DeviceBook::AddResult::Added);
    ASSERT_EQ(book_.add("100000002", "PC2"), DeviceBook::AddResult::Added);
    ASSERT_EQ(book_.add("100000003", "Lab"), DeviceBook::AddResult::Added);
    ASSERT_EQ(book_.set_fav({"100000003"}, true), 1u);
    ASSERT_EQ(book_.set_group({"100000001", "100000002"}, "Office"), 2u);
    history_.add(pagetest::outgoing("100000001", "", 5000));
    history_.add(pagetest::outgoing("200000009", "Peer box", 9000));
  }
  ui::Dialog* dialog() {
    return host().layers.empty() ? nullptr : dynamic_cast<ui::Dialog*>(host().layers.back().get());
  }
  // The text box of an open one-line prompt.
  ui::TextBox* promptBox() {
    ui::Dialog* d = dialog();
    return d ? dynamic_cast<ui::TextBox*>(d->content) : nullptr;
  }
  // Answers the open dialog; false when none is open or it stays open.
  bool answer(bool accept) {
    ui::Dialog* d = dialog();
    if (!d) return false;
    d->Close(accept);
    // With motion off the host may let a closed dialog go at once, so it is
    // looked up rather than read.
    for (const auto& layer : host().layers) {
      if (layer.get() == d && !layer->closing) return false;  // it refused to close
    }
    // A closed dialog fades out first, and its host lets it go at the next event.
    return kvtest::pump_until(
        [&] {
          host().ReapClosedLayers();
          return host().layers.empty() || host().layers.back().get() != d;
        },
        5000);
  }
  // Types into the open prompt and confirms it.
  bool answerPrompt(const std::wstring& text) {
    ui::TextBox* box = promptBox();
    if (!box) return false;
    box->SetText(text);
    return answer(true);
  }

  kvtest::ProfileScope profile_;
  kvtest::PrefRootScope prefs_;
  kelvaron::DeviceBook book_{profile_ / L"devices.json"};
  kelvaron::SessionHistory history_{profile_ / L"history.json"};
  kelvaron::TrustStore trust_{profile_ / L"trust.json"};
  kelvaron::DevicesPage* page_ = nullptr;
  std::vector<std::string> connected_;
  int changes_ = 0;
};

}  // namespace devicestest
