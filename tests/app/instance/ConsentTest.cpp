// The legal consent prompt on the run's Xvfb screen, answered by real clicks,
// with the preference in a registry root of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/run/LegalConsent.h"
#include "app/shell/ProductPages.h"
#include "core/base/ProcessFlags.h"
#include "core/signal/UiThread.h"
#include "support/PrefRootScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"

namespace {

using kelvaron::DialogWindow;

// Drives the consent dialog with real mouse clicks and checks the answer, the stored version and
// the pages opened. legal_consent_ok() does not return while its dialog is open, so each test
// first queues a callback with post_to_ui(), which finds the dialog and clicks in it while that
// call is waiting. What the callback sees is copied into locals and checked after the call
// returns. The fixture redirects page opening into a list and keeps the accepted version under its
// own registry root.
void click_widget(DialogWindow& d, const ui::Widget* w) {
  const ui::Rect r = w->AbsoluteRect();
  // The centre in the dialog's own units times its scale gives client pixels: edges at 100 and 180
  // with a scale of 1.5 give 210. ClientToScreen then adds the window's position.
  POINT p{static_cast<LONG>((r.left + r.right) / 2 * d.scale), static_cast<LONG>((r.top + r.bottom) / 2 * d.scale)};
  ClientToScreen(d.hwnd, &p);
  kvtest::click(p.x, p.y);
  kvtest::pump();
}

// Searches the widget tree depth first for the exact text and returns the first match, or null
// when there is none.
const kelvaron::ActionButton* find_button(const ui::Widget* w, const std::wstring& text) {
  if (auto* b = dynamic_cast<const kelvaron::ActionButton*>(w); b && b->text == text) return b;
  for (const auto& child : w->children) {
    if (const auto* found = find_button(child.get(), text)) return found;
  }
  return nullptr;
}

DialogWindow* open_dialog() {
  HWND h = FindWindowW(kelvaron::kDialogClass, nullptr);
  // Null both when no such window exists and when the one found is not a DialogWindow of this
  // thread.
  return h ? dynamic_cast<DialogWindow*>(ui::Window::Lookup(h, GetCurrentThreadId())) : nullptr;
}

// The stored version as REG_DWORD, or -1 when there is none of that type.
long stored_version(const std::wstring& root) {
  DWORD value = 0;
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, (root + L"\\legal").c_str(), L"accepted_version", RRF_RT_REG_DWORD, nullptr,
                   &value, &bytes) != ERROR_SUCCESS) {
    return -1;
  }
  return static_cast<long>(value);
}

class Consent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }
  void SetUp() override {
    // The links add to this list instead of opening a browser. The callback holds this fixture, so
    // TearDown() has to remove it.
    kelvaron::set_page_opener_for_tests([this](const std::wstring& url) { opened.push_back(url); });
  }
  void TearDown() override {
    kelvaron::set_page_opener_for_tests(nullptr);
    // A global flag; a test that stopped halfway may have left it set for the next one.
    kelvaron::is_system_agent = false;
    kvtest::drain_ui();
  }

  void Store(DWORD version) {
    RegSetKeyValueW(HKEY_CURRENT_USER, (prefs.root() + L"\\legal").c_str(), L"accepted_version", REG_DWORD, &version,
                    sizeof version);
  }

  kvtest::PrefRootScope prefs;
  // Removes the variable that would suppress the prompt, whatever the run's environment holds.
  kvtest::EnvOverride prompt{L"KELVARON_NO_LEGAL_PROMPT", std::nullopt};
  std::vector<std::wstring> opened;
};

// Version 5 or more counts as accepted, and the service's agent is never
// asked: no dialog opens.
TEST_F(Consent, AcceptedVersionsAndTheServiceAgentAreNotAsked) {
  bool asked = false;
  bool inside = true;
  // With no dialog to run it, the callback may wait until drain_ui() below. By then inside is
  // false, so only a dialog seen during the consent calls counts. The drain must come before these
  // locals go away.
  kelvaron::post_to_ui([&] { asked = inside && open_dialog() != nullptr; });
  Store(5);
  EXPECT_TRUE(kelvaron::legal_consent_ok({}));
  Store(6);
  EXPECT_TRUE(kelvaron::legal_consent_ok({}));
  // Version 0 would make an ordinary start ask, so passing here is due to from_service alone. The
  // last check shows that the agent's pass was not stored.
  Store(0);
  kelvaron::LaunchOptions agent;
  agent.from_service = true;
  EXPECT_TRUE(kelvaron::legal_consent_ok(agent));
  inside = false;
  kvtest::drain_ui();
  EXPECT_FALSE(asked);
  EXPECT_EQ(stored_version(prefs.root()), 0);
}

// An older version asks again: the accept button does nothing until the box
// is ticked, the links open their pages (not for the system-host agent) and
// leave the dialog open, and accepting stores version 5.
TEST_F(Consent, OlderVersionAsksAndAcceptStoresTheVersion) {
  Store(4);
  struct Seen {
    std::wstring title, message;
    bool enabled_before = true, open_after_inert_click = false, enabled_after_tick = false;
    bool has_shield = false;
  } seen;
  kelvaron::post_to_ui([&] {
    DialogWindow* d = open_dialog();
    ASSERT_NE(d, nullptr);
    // Real clicks go to whatever window is on top, so wait until the dialog has the foreground.
    kvtest::pump_until([&] { return GetForegroundWindow() == d->hwnd; });
    seen.title = d->spec.title;
    seen.message = d->spec.message;
    seen.has_shield = d->spec.icon == kelvaron::icons::Icon::ShieldCheck;
    seen.enabled_before = d->primaryButton->enabled;
    click_widget(*d, d->primaryButton);
    seen.open_after_inert_click = IsWindow(d->hwnd) && !d->finished;
    const auto* terms = find_button(d->host->root.get(), L"用户协议");
    const auto* privacy = find_button(d->host->root.get(), L"隐私政策");
    ASSERT_NE(terms, nullptr);
    ASSERT_NE(privacy, nullptr);
    click_widget(*d, terms);
    // The same link is clicked twice, first as the system agent. Three link clicks must therefore
    // leave only two pages in the list, terms and then privacy.
    kelvaron::is_system_agent = true;
    click_widget(*d, privacy);
    kelvaron::is_system_agent = false;
    click_widget(*d, privacy);
    click_widget(*d, d->checkBox);
    seen.enabled_after_tick = d->primaryButton->enabled;
    click_widget(*d, d->primaryButton);
  });
  EXPECT_TRUE(kelvaron::legal_consent_ok({}));
  EXPECT_EQ(seen.title, L"用户协议与隐私政策");
  EXPECT_EQ(seen.message.substr(0, seen.message.find(L'\n')), L"使用澄隼 Kelvaron前请阅读《用户协议》与《隐私政策》：");
  EXPECT_EQ(std::count(seen.message.begin(), seen.message.end(), L'\n'), 5);
  EXPECT_TRUE(seen.has_shield);
  EXPECT_FALSE(seen.enabled_before);
  EXPECT_TRUE(seen.open_after_inert_click);
  EXPECT_TRUE(seen.enabled_after_tick);
  EXPECT_EQ(opened, (std::vector<std::wstring>{kelvaron::kTermsPageUrl, kelvaron::kPrivacyPageUrl}));
  EXPECT_EQ(stored_version(prefs.root()), 5);
  EXPECT_EQ(FindWindowW(kelvaron::kDialogClass, nullptr), nullptr);
}

// "退出", even after ticking, declines and stores nothing.
TEST_F(Consent, QuitDeclinesAndStoresNothing) {
  kelvaron::post_to_ui([&] {
    DialogWindow* d = open_dialog();
    ASSERT_NE(d, nullptr);
    kvtest::pump_until([&] { return GetForegroundWindow() == d->hwnd; });
    // Ticking first enables the accept button, so the refusal comes from the button pressed and
    // not from a missing tick.
    click_widget(*d, d->checkBox);
    ASSERT_NE(d->secondaryButton, nullptr);
    EXPECT_EQ(d->secondaryButton->text, L"退出");
    click_widget(*d, d->secondaryButton);
  });
  EXPECT_FALSE(kelvaron::legal_consent_ok({}));
  // The test's registry root starts without a version, and -1 shows that declining did not create
  // one.
  EXPECT_EQ(stored_version(prefs.root()), -1);
  EXPECT_EQ(FindWindowW(kelvaron::kDialogClass, nullptr), nullptr);
}

}  // namespace
