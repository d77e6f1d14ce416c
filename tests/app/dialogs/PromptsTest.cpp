// The pieces the pages share, on one real window: service-mode refusals and
// the device menu entries against a real device_prefs.json, the in-window
// prompts answered through the toolkit's dialog layer, and the placeholder's
// lines.
#include <gtest/gtest.h>

#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextView.h"
#include "core/base/ProcessFlags.h"
#include "core/store/DevicePrefs.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/ToastStack.h"

namespace {

using kelvaron::DevicePrefs;

// Device code used by the preference and menu tests; the expected call strings further down spell
// it out again.
constexpr char kCode[] = "123456789";

// Flattens a menu into its labels, with "-" for a separator, so that one comparison checks the
// entries, their order and where the separators stand.
std::vector<std::wstring> texts(const std::vector<ui::MenuItem>& items) {
  std::vector<std::wstring> out;
  for (const auto& item : items) out.push_back(item.separator ? L"-" : item.text);
  return out;
}

// The tests share one window and one profile, so each has to leave both usable for the next;
// TearDown takes away the layers, the toasts and the service-mode flag a test may leave behind.
class PromptsTest : public ::testing::Test {
 protected:
  // DevicePrefs::instance keeps the folder of its first use: one profile for
  // the whole suite.
  static void SetUpTestSuite() {
    // The profile is created before the window and deleted after it, so the window never outlives
    // the folder.
    profile_ = new kvtest::ProfileScope;
    window_ = new kvtest::TestWindow([](ui::Host&) { return std::make_unique<ui::Widget>(); });
    ui::WindowOptions o;
    o.width = 520;
    o.height = 420;
    // The result is only stored here; SetUp asserts it, so each test fails by itself when the
    // window could not open.
    opened_ = window_->Open(o);
  }
  static void TearDownTestSuite() {
    delete window_;
    delete profile_;
  }
  void SetUp() override { ASSERT_TRUE(opened_); }
  void TearDown() override {
    // The flag is global to the process. Resetting it here also covers a test that stopped at a
    // failed ASSERT while it was set.
    kelvaron::is_system_agent = false;
    while (!host().layers.empty()) {
      // Closing as refused keeps a leftover prompt from running its accept action. The layer may
      // still be there after Close, so messages are pumped until it has gone.
      if (auto* d = dynamic_cast<ui::Dialog*>(host().layers.back().get())) d->Close(false);
      kvtest::pump_until([&] { return host().layers.empty(); });
    }
    // Without this, lastToast could report a message from an earlier test. The stack can be null
    // when no toast has been shown.
    if (host().toastStack) host().toastStack->toasts.clear();
  }
  ui::Host& host() { return *window_->host; }
  ui::Widget* root() { return host().root.get(); }
  std::wstring lastToast() {
    return host().toastStack && !host().toastStack->toasts.empty() ? host().toastStack->toasts.back().text : L"";
  }
  // Null means either that no layer is open or that the topmost one is not a dialog.
  ui::Dialog* openDialog() {
    return host().layers.empty() ? nullptr : dynamic_cast<ui::Dialog*>(host().layers.back().get());
  }

  static kvtest::ProfileScope* profile_;
  static kvtest::TestWindow* window_;
  static bool opened_;
};

kvtest::ProfileScope* PromptsTest::profile_ = nullptr;
kvtest::TestWindow* PromptsTest::window_ = nullptr;
bool PromptsTest::opened_ = false;

TEST_F(PromptsTest, ServiceModeRefusesThePreferenceEntriesAndChangesNothing) {
  DevicePrefs& prefs = DevicePrefs::instance();
  // The two stored values shape the menu: notify at 1 gives the first entry its check mark, and
  // the remembered password brings in the second entry.
  ASSERT_TRUE(prefs.set_bool(kCode, "notify", 1));
  ASSERT_TRUE(prefs.remember_password(kCode, "secret"));
  const std::wstring file = *profile_ / L"device_prefs.json";
  // The whole file is kept for comparison after the refused actions. The check for empty text
  // rules out comparing two failed reads.
  const std::string before = kvtest::read_file(file);
  ASSERT_FALSE(before.empty());

  kelvaron::is_system_agent = true;
  int changed = 0;
  std::vector<ui::MenuItem> items;
  kelvaron::appendDevicePrefItems(items, root(), kCode, [&] { ++changed; });
  ASSERT_EQ(texts(items), (std::vector<std::wstring>{L"上线提醒", L"清除保存的密码"}));
  EXPECT_TRUE(items[0].checked);
  for (auto& item : items) {
    // Cleared before each action, so the refusal read next must come from this entry and not from
    // the one before.
    if (host().toastStack) host().toastStack->toasts.clear();
    item.action();
    EXPECT_EQ(lastToast(), kelvaron::kServiceModeRefusal);
  }
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(kvtest::read_file(file), before);

  // Outside service mode the same entries act and say so.
  kelvaron::is_system_agent = false;
  // These are the items built while service mode was on. They act now, so the mode is looked up
  // when an action runs, not when the menu is built.
  items[0].action();
  EXPECT_EQ(lastToast(), L"已关闭上线提醒");
  EXPECT_EQ(prefs.get_bool(kCode, "notify"), 0);
  // The same item switches the other way on its second run, so it goes by the stored value and not
  // by the one it was built with.
  items[0].action();
  EXPECT_EQ(lastToast(), L"已开启上线提醒");
  items[1].action();
  EXPECT_EQ(lastToast(), L"已清除保存的密码");
  EXPECT_EQ(prefs.get(kCode, "pw_enc"), "");
  // Two toggles and one cleared password make three; the refused runs added nothing.
  EXPECT_EQ(changed, 3);
  items.clear();
  // With the password gone, its entry is left out. A null change callback is accepted when
  // building the items.
  kelvaron::appendDevicePrefItems(items, root(), kCode, nullptr);
  EXPECT_EQ(texts(items), std::vector<std::wstring>{L"上线提醒"});
}

TEST_F(PromptsTest, DeviceActionsGiveOnlyTheEntriesTheirFunctionsAllow) {
  std::vector<std::string> calls;
  // An action left unset yields no entry: with only wake set, the connect part adds nothing and
  // the tool part adds one line without a separator.
  kelvaron::DeviceActions wakeOnly;
  wakeOnly.wake = [&](const std::string& c) { calls.push_back("wake " + c); };
  std::vector<ui::MenuItem> items;
  kelvaron::appendDeviceConnectItems(items, kCode, wakeOnly);
  kelvaron::appendDeviceToolItems(items, kCode, wakeOnly);
  ASSERT_EQ(texts(items), std::vector<std::wstring>{L"网络唤醒"});
  items[0].action();

  kelvaron::DeviceActions all;
  all.connect = [&](const std::string& c, int mode) { calls.push_back("connect " + c + " " + std::to_string(mode)); };
  all.createShortcut = [&](const std::string& c) { calls.push_back("shortcut " + c); };
  all.wake = wakeOnly.wake;
  items.clear();
  kelvaron::appendDeviceConnectItems(items, kCode, all);
  kelvaron::appendDeviceToolItems(items, kCode, all);
  ASSERT_EQ(texts(items),
            (std::vector<std::wstring>{L"文件传输", L"仅观看", L"-", L"创建桌面快捷方式", L"网络唤醒"}));
  for (auto& item : items) {
    // The separator carries no action, and calling an empty std::function would throw.
    if (item.action) item.action();
  }
  // The first wake comes from the wake-only menu above. File transfer passes mode 2 and view-only
  // passes mode 3.
  EXPECT_EQ(calls, (std::vector<std::string>{"wake 123456789", "connect 123456789 2", "connect 123456789 3",
                                             "shortcut 123456789", "wake 123456789"}));
}

// The initial text is cut without splitting a pair; the answer is trimmed of
// blanks (ideographic spaces too) and a blank answer is empty.
TEST_F(PromptsTest, AskTextCutsAndTrims) {
  struct Case {
    std::wstring typed;
    std::wstring expected;
  };
  const Case cases[] = {{L"\u3000 abc \t", L"abc"}, {L"  \u3000\t ", L""}, {L" 中 文 ", L"中 文"}};
  for (const Case& c : cases) {
    std::vector<std::wstring> answers;
    // The initial text is 3 + 2 = 5 UTF-16 units against a limit of 4. A plain cut would keep half
    // of the emoji, so the whole pair goes and "abc" remains.
    kelvaron::askText(root(), L"重命名", L"", L"名称", L"abc\U0001F600", L"确定",
                      [&](const std::wstring& a) { answers.push_back(a); }, 4);
    ui::Dialog* d = openDialog();
    ASSERT_NE(d, nullptr);
    // Finding the box through the focus also checks that the prompt puts the focus into its field.
    auto* box = dynamic_cast<ui::TextBox*>(host().focus);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, L"abc");
    EXPECT_EQ(box->maxLength, 4u);
    // The first typed text has 7 units, more than maxLength, and still has to yield "abc": SetText
    // is not held to the limit here, so only the trimming is tested.
    box->SetText(c.typed);
    d->Close(true);
    // A blank answer is still delivered, once, as an empty string; only a refused prompt stays
    // silent.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.expected);
    kvtest::pump_until([&] { return host().layers.empty(); });
  }
  bool called = false;
  kelvaron::askText(root(), L"重命名", L"", L"", L"x", L"确定", [&](const std::wstring&) { called = true; }, 0);
  ASSERT_NE(openDialog(), nullptr);
  openDialog()->Close(false);
  EXPECT_FALSE(called);

  // A widget outside a window has no host to carry a dialog, so both helpers must return without
  // calling back.
  ui::Widget detached;
  kelvaron::askText(&detached, L"t", L"", L"", L"", L"确定", [&](const std::wstring&) { called = true; }, 0);
  kelvaron::confirmDanger(&detached, L"t", L"m", L"删除", [&] { called = true; });
  EXPECT_FALSE(called);
}

TEST_F(PromptsTest, ConfirmDangerActsOnlyWhenAccepted) {
  int runs = 0;
  for (bool accept : {false, true}) {
    kelvaron::confirmDanger(root(), L"删除设备", L"此操作不可撤销", L"删除", [&] { ++runs; });
    ui::Dialog* d = openDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->options.danger);
    // The focus is asked to start on the cancel button, so that accepting a destructive action
    // takes a deliberate step.
    EXPECT_TRUE(d->options.focusCancel);
    EXPECT_EQ(d->options.okText, L"删除");
    d->Close(accept);
    kvtest::pump_until([&] { return host().layers.empty(); });
  }
  EXPECT_EQ(runs, 1);
}

TEST(EmptyState, EmptyTextsHideTheirLinesAndTheButton) {
  kelvaron::EmptyState state(kelvaron::Icon::Monitor, L"暂无设备", L"");
  EXPECT_TRUE(state.titleView->visible);
  EXPECT_FALSE(state.hintView->visible);
  EXPECT_FALSE(state.button->visible);
  int runs = 0;
  state.setAction(L"添加设备", [&] { ++runs; }, kelvaron::Icon::Plus);
  EXPECT_TRUE(state.button->visible);
  // No window is involved, so the click handler is called directly.
  state.button->onClick();
  EXPECT_EQ(runs, 1);
  // An empty label hides the button again, whatever action it had before.
  state.setAction(L"", nullptr, kelvaron::kNoIcon);
  EXPECT_FALSE(state.button->visible);
  state.set(kelvaron::Icon::Search, L"", L"换个关键词试试");
  EXPECT_FALSE(state.titleView->visible);
  EXPECT_TRUE(state.hintView->visible);
  EXPECT_EQ(state.tile->icon, kelvaron::Icon::Search);
}

}  // namespace
