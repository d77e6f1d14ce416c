// The combo box and its drop-down list on a real window with real clicks and
// keys: list sizes and centring, keys closed and open, dismissal, and a combo
// box destroyed under its fading list.
#include "support/ControlWindowFixture.h"
#include "ui/controls/ComboBox.h"
#include "ui/scroll/ListView.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;
using kvtest::ProbeWidget;

std::vector<std::wstring> devices(int n) {
  std::vector<std::wstring> out;
  for (int i = 0; i < n; ++i) out.push_back(L"办公室电脑 " + std::to_wstring(i));
  return out;
}

struct ComboWindow : ListsWindow {
  ui::ComboBox* combo = nullptr;
  ProbeWidget* other = nullptr;
  std::vector<int> changes;

  void Build(Panel& r, std::vector<std::wstring> items, int selected, float width) {
    auto c = std::make_unique<ui::ComboBox>(std::move(items), selected);
    c->bounds = {100, 60, 100 + width, 94};
    c->onChanged = [this](int i) { changes.push_back(i); };
    combo = r.Add(std::move(c));
    auto o = std::make_unique<ProbeWidget>("other", &log);
    o->bounds = {500, 60, 600, 94};
    o->focusable = true;
    other = r.Add(std::move(o));
  }
  bool Open(std::vector<std::wstring> items, int selected, float width) {
    return ListsWindow::Open([&](Panel& r) { Build(r, std::move(items), selected, width); });
  }
  // A fresh combo box in the same window, once the last one's list is gone.
  bool Refill(std::vector<std::wstring> items, int selected, float width) {
    if (!kvtest::pump_until([&] { return w->host->layers.empty(); })) return false;
    changes.clear();
    ListsWindow::Refill([&](Panel& r) { Build(r, std::move(items), selected, width); });
    return true;
  }
  ui::ComboPopup* Popup() { return combo ? combo->popup : nullptr; }
  bool Holds(const ui::Overlay* o) const {
    for (const auto& l : w->host->layers) {
      if (l.get() == o) return true;
    }
    return false;
  }
};

TEST(ComboBox, ListSizeWidthAndCentring) {
  ComboWindow w;
  ASSERT_TRUE(w.Open({}, -1, 200));
  struct Case {
    int items;
    int selected;
    float width;
    float listHeight;
    float listWidth;
    float scroll;
  };
  // Item 15 of 20 centred: 15 x 32 - (264 - 8 - 32) / 2.
  for (const Case& c : {Case{3, -1, 200, 104, 200, 0}, Case{20, 15, 200, 264, 200, 368}, Case{3, 1, 90, 104, 120, 0},
                        Case{1, 0, 300, 40, 300, 0}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, width " << c.width);
    ASSERT_TRUE(w.Refill(devices(c.items), c.selected, c.width));
    w.Click(110, 77);
    ASSERT_TRUE(kvtest::pump_until([&] { return w.Popup() != nullptr; }));
    ui::ComboPopup* p = w.Popup();
    EXPECT_FLOAT_EQ(p->bounds.Height(), c.listHeight);
    EXPECT_FLOAT_EQ(p->bounds.Width(), c.listWidth);
    EXPECT_FLOAT_EQ(p->bounds.left, 100);
    EXPECT_GE(p->bounds.top, 94);
    EXPECT_EQ(p->list->selected, c.selected);
    EXPECT_FLOAT_EQ(p->list->scroll.to, c.scroll);
    EXPECT_FALSE(p->list->scroll.Running()) << "centred at once";
    EXPECT_EQ(w.host().focus, w.combo);
    // A click on the open combo box closes the list and does not reopen it.
    w.Click(110, 77);
    ASSERT_TRUE(kvtest::pump_until([&] { return w.Popup() == nullptr; }));
    EXPECT_TRUE(w.changes.empty());
  }
}

TEST(ComboBox, KeysClosedAndOpen) {
  ComboWindow w;
  ASSERT_TRUE(w.Open(devices(5), -1, 200));
  w.host().SetFocus(w.combo, ui::FocusByKeyboard);
  kvtest::tap(VK_DOWN);
  EXPECT_EQ(w.combo->selected, 0);
  EXPECT_EQ(w.changes, std::vector<int>{0});
  kvtest::tap(VK_UP);
  EXPECT_EQ(w.changes, std::vector<int>{0}) << "Up on the first item changes nothing";
  // Open: the arrows move the list's row, Escape keeps the old choice.
  kvtest::tap(VK_RETURN);
  ASSERT_NE(w.Popup(), nullptr);
  kvtest::tap(VK_DOWN);
  kvtest::tap(VK_DOWN);
  EXPECT_EQ(w.Popup()->list->selected, 2);
  kvtest::tap(VK_ESCAPE);
  EXPECT_EQ(w.Popup(), nullptr);
  EXPECT_EQ(w.combo->selected, 0);
  EXPECT_EQ(w.changes, std::vector<int>{0});
  // Enter takes the row the arrows reached.
  kvtest::tap(VK_F4);
  ASSERT_NE(w.Popup(), nullptr);
  kvtest::tap(VK_END);
  kvtest::tap(VK_UP);
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(w.Popup(), nullptr);
  EXPECT_EQ(w.combo->selected, 3);
  EXPECT_EQ(w.changes, (std::vector<int>{0, 3}));
  // Tabbing away closes the list without committing.
  kvtest::tap(VK_SPACE);
  ASSERT_NE(w.Popup(), nullptr);
  kvtest::tap(VK_HOME);
  kvtest::tap(VK_TAB);
  EXPECT_EQ(w.Popup(), nullptr);
  EXPECT_EQ(w.host().focus, w.other);
  EXPECT_EQ(w.combo->selected, 3);
  EXPECT_EQ(w.changes.size(), 2u);
  // Fewer items than the selection: the placeholder, no callback.
  w.combo->SetItems(devices(2));
  EXPECT_EQ(w.combo->selected, -1);
  EXPECT_EQ(w.changes.size(), 2u);
  // Texts from peers: empty, very long, control characters, a lone surrogate.
  w.combo->SetItems({L"", std::wstring(10000, L'设'), L"a\t\x01\r\nb", std::wstring(L"x") + wchar_t(0xD800)});
  w.combo->selected = 1;
  w.combo->OpenPopup();
  ASSERT_NE(w.Popup(), nullptr);
  EXPECT_FALSE(kvtest::snapshot(*w.w).empty());
  w.combo->ClosePopup(false);
  // No items: the arrows are taken and do nothing; the list does not open.
  w.combo->SetItems({});
  EXPECT_TRUE(w.combo->OnKeyDown({VK_DOWN}));
  w.combo->OpenPopup();
  EXPECT_EQ(w.Popup(), nullptr);
}

TEST(ComboBox, ClickingARowChoosesIt) {
  kvtest::AnimationsOff still;
  ComboWindow w;
  ASSERT_TRUE(w.Open(devices(5), 0, 200));
  w.Click(110, 77);
  ASSERT_TRUE(kvtest::pump_until([&] { return w.Popup() != nullptr; }));
  const ui::Rect b = w.Popup()->bounds;
  w.Click(b.left + 30, b.top + 4 + 3 * 32 + 16);
  ASSERT_TRUE(kvtest::pump_until([&] { return w.Popup() == nullptr; }));
  EXPECT_EQ(w.combo->selected, 3);
  EXPECT_EQ(w.changes, std::vector<int>{3});
}

TEST(ComboBox, DestroyedUnderItsFadingListIsNeverCalled) {
  ComboWindow w;
  ASSERT_TRUE(w.Open(devices(5), 1, 200));
  w.host().SetFocus(w.combo, ui::FocusByKeyboard);
  kvtest::tap(VK_RETURN);
  ui::ComboPopup* p = w.Popup();
  ASSERT_NE(p, nullptr);
  ui::ListView* list = p->list;
  list->selected = 4;
  w.root->ClearChildren();  // the combo box goes while its list is open
  w.combo = nullptr;
  ASSERT_TRUE(w.Holds(p)) << "the list fades out";
  EXPECT_TRUE(p->closing);
  EXPECT_EQ(p->combo, nullptr);
  // The fading list activated (as a late click would) and dismissed: nothing
  // reaches the destroyed combo box.
  list->onActivate(2);
  p->Dismiss();
  EXPECT_TRUE(w.changes.empty());
  ASSERT_TRUE(kvtest::pump_until([&] {
    w.Frame();
    return !w.Holds(p);
  }));
}

}  // namespace
