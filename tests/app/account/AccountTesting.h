// The account page on the kit's shared test window, its callbacks wired to a
// real Account against a test API server as the main window wires them (every
// reply to the page first, every account change to setAccount), with the
// application clock in the test's hand.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/KitWindow.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/AccountPage.h"
#include "app/shell/AppClock.h"
#include "core/api/AccountSession.h"
#include "core/base/Text.h"
#include "core/signal/UiTimer.h"
#include "engine/account/Account.h"
#include "support/ApiServer.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace accounttest {

using nlohmann::json;

class TestClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return nowMs; }
  int64_t wall() override { return kelvaron::wall_ms(); }
  int64_t nowMs = 5'000'000;
};

// A server error reply with the word the engine maps to an error code.
inline json errorReply(const std::string& word, int status = 400, int retryAfter = -1) {
  json body{{"code", word}};
  if (retryAfter >= 0) body["retry_after"] = retryAfter;
  return json{{"status", status}, {"body", body}};
}

// The server's times are UTC texts; 2024-05-08 02:00 UTC is 10:00 in the tests' zone.
inline json session(int64_t id, const std::string& label, bool current,
                    const std::string& lastUsed = "2024-05-08T02:00:00Z", const std::string& ip = "203.0.113.7") {
  return json{{"id", id},          {"label", label},           {"ip", ip}, {"created_at", "2024-04-25T00:00:00Z"},
              {"last_used_at", lastUsed}, {"current", current}};
}
inline json sessionsReply(const json& list) { return json{{"status", 200}, {"body", {{"sessions", list}}}}; }

using kittest::typeText;

class AccountPageTest : public kittest::KitWindowTest {
 protected:
  static json serverOptions() {
    return json{{"tokens", {{"tok_saved", {{"email", "me@example.test"}, {"nickname", ""}}}}}};
  }
  void SetUp() override {
    KitWindowTest::SetUp();
    kvtest::use_ui_dispatcher();
    ASSERT_TRUE(server_.ok()) << server_.error();
  }
  void TearDown() override {
    DismissLayers();
    kelvaron::set_ui_timer_delay_for_tests(nullptr);
    kelvaron::set_app_clock_for_tests(nullptr);
    account_.reset();
    root().ClearChildren();
    page_ = nullptr;
    KitWindowTest::TearDown();
  }

  // The page, wired to a fresh Account on `server`; with `saved` a sign-in
  // the server accepts is stored first and checked at the start.
  kelvaron::AccountPage& open(kvtest::ApiServer& server, bool saved = false) {
    if (saved) {
      kelvaron::AccountSession s;
      s.email = "me@example.test";
      s.token = "tok_saved";
      EXPECT_TRUE(kelvaron::save_account_session(s));
    }
    account_ = std::make_unique<kelvaron::Account>();
    auto page = std::make_unique<kelvaron::AccountPage>();
    kelvaron::Account* a = account_.get();
    page->sendCode = [a](const std::string& e, kelvaron::AccountCodePurpose p) { return a->sendCode(e, p); };
    page->signIn = [a](const std::string& e, const std::string& p) { return a->signIn(e, p); };
    page->signUp = [a](const std::string& e, const std::string& c, const std::string& p) { return a->signUp(e, c, p); };
    page->resetPassword = [a](const std::string& e, const std::string& c, const std::string& p) {
      return a->resetPassword(e, c, p);
    };
    page->signOut = [a] { a->signOut(); };
    page->setNickname = [a](const std::string& n) { return a->setNickname(n); };
    page->changePassword = [a](const std::string& o, const std::string& n) { return a->changePassword(o, n); };
    page->listLogins = [a] { return a->listLogins(); };
    page->signOutOthers = [a] { return a->signOutOthers(); };
    page->signOutLogin = [a](int64_t id) { return a->signOutLogin(id); };
    page->deleteAccount = [a](const std::string& p) { return a->deleteAccount(p); };
    page_ = Place(std::move(page), ui::Rect{0, 0, 640, 420});
    replied_ = account_->replied.connect([this](int op, kelvaron::AccountReply reply) {
      page_->onAccountReply(op, reply);
      ++replies_;
    });
    changed_ = account_->changed.connect([this] {
      const kelvaron::AccountSession& s = account_->session();
      page_->setAccount(kelvaron::utf8_to_wide(s.email), kelvaron::utf8_to_wide(s.nickname));
    });
    const int before = replies_;
    account_->start(server.base());
    if (saved) {
      EXPECT_TRUE(kvtest::pump_ui_until([&] { return replies_ > before; }, 30000));
      page_->setAccount(kelvaron::utf8_to_wide(account_->session().email),
                        kelvaron::utf8_to_wide(account_->session().nickname));
    }
    kvtest::pump();
    return *page_;
  }
  // Runs the page's command and waits for the reply it started.
  void run(const std::wstring& command) {
    const int before = replies_;
    ASSERT_TRUE(page_->command(command)) << kelvaron::wide_to_utf8(command);
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return replies_ > before; }, 30000)) << kelvaron::wide_to_utf8(command);
    kvtest::pump();
  }
  void waitReplies(int count) {
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return replies_ >= count; }, 30000));
    kvtest::pump();
  }
  // The widget's centre as a screen point; a real click there.
  void click(const ui::Widget* w) {
    Relayout();
    const ui::Rect r = w->AbsoluteRect();
    ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  void clickText(const kelvaron::TextField* f) {
    Relayout();
    const ui::Rect r = f->AbsoluteRect();
    ClickAt(r.left + 16, (r.top + r.bottom) / 2);
  }
  std::wstring message() const { return page_->message->visible ? page_->message->text : L""; }
  ui::Widget* focus() { return host().focus; }
  // The open dialog on top; one that is closing counts as gone, whatever is
  // left of its fade-out.
  ui::Dialog* dialog() {
    if (host().layers.empty() || host().layers.back()->closing) return nullptr;
    return dynamic_cast<ui::Dialog*>(host().layers.back().get());
  }
  std::wstring promptError() const {
    return page_->promptError && page_->promptError->visible ? page_->promptError->text : L"";
  }
  // The row texts of the signed-in devices list, each "title|detail|tail".
  std::vector<std::wstring> rows() {
    std::vector<std::wstring> out;
    for (const auto& row : page_->loginsList->children) {
      std::vector<const kelvaron::TextView*> texts;
      kittest::collect(row.get(), &texts);
      std::vector<const kelvaron::Pill*> pills;
      kittest::collect(row.get(), &pills);
      std::vector<const kelvaron::ActionButton*> buttons;
      kittest::collect(row.get(), &buttons);
      std::wstring s = texts.size() >= 2 ? texts[0]->text + L"|" + texts[1]->text : L"?";
      s += L"|" + (pills.empty() ? (buttons.empty() ? std::wstring(L"-") : buttons[0]->text) : pills[0]->text);
      out.push_back(s);
    }
    return out;
  }

  kvtest::ProfileScope profile_;
  kvtest::ApiServer server_{serverOptions()};
  std::unique_ptr<kelvaron::Account> account_;
  kelvaron::AccountPage* page_ = nullptr;
  kelvaron::Connection replied_;
  kelvaron::Connection changed_;
  int replies_ = 0;
  TestClock clock_;
};

}  // namespace accounttest
