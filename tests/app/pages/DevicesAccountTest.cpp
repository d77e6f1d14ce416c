// The account's devices on the devices page: a real Account signed in against
// a test API server, its list replies handed to the page as the main window
// does, and online codes from a real presence monitor against the same server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/DevicesPageTesting.h"
#include "core/api/AccountSession.h"
#include "engine/account/Account.h"
#include "engine/presence/PresenceMonitor.h"
#include "support/ApiServer.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"
#include "support/UiCanvas.h"

namespace {

using devicestest::DevicesPageTest;
using kelvaron::AccountListState;
using kelvaron::DeviceFilter;
using nlohmann::json;

// The online field is fixed at false, so no device in these replies is online by the account's
// word. Only the time last seen and the current mark vary.
json device(const std::string& code, const std::string& name, int64_t seen, bool current = false) {
  return json{{"code", code}, {"name", name}, {"online", false}, {"last_seen_at", seen}, {"current", current}};
}

json listReply(const json& devices) { return json{{"status", 200}, {"body", {{"devices", devices}}}}; }

class DevicesAccountTest : public DevicesPageTest {
 protected:
  void SetUp() override {
    DevicesPageTest::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.error();
  }
  void TearDown() override {
    // The account goes before the page, because its reply handler writes to the page.
    account_.reset();
    DevicesPageTest::TearDown();
  }
  // A saved sign-in that the server accepts; its list replies go to the page
  // as the main window hands them over.
  void signIn(const std::string& base) {
    // The session has to be saved before the account starts. Its token is the one server_ is set
    // up with, which is why the server accepts it.
    kelvaron::AccountSession saved;
    saved.email = "me@example.com";
    saved.token = "tok_saved";
    ASSERT_TRUE(kelvaron::save_account_session(saved));
    account_ = std::make_unique<kelvaron::Account>();
    connection_ = account_->replied.connect([this](int op, kelvaron::AccountReply reply) {
      // Counted ahead of the check on the operation, so the reply to the sign-in also ends the
      // wait below and not just a device list.
      ++replies_;
      if (op != kelvaron::Account::kListDevices) return;
      if (reply.error == kelvaron::kAccountOk) {
        // Three outcomes: a list is handed over with signed-in true, a refused token clears the
        // list and signs the page out, and any other error keeps the devices already shown and
        // only changes the state and the note.
        page_->setAccountDevices(reply.devices, true);
      } else if (reply.error == kelvaron::kAccountUnauthorized) {
        page_->setAccountDevices({}, false);
      } else {
        page_->accountState = AccountListState::Failed;
        page_->accountError = reply.error;
        page_->syncAccountNote();
      }
    });
    // Taken before the start so that a quick reply is not missed. The counter is not reset between
    // sign-ins, so the wait compares with this value and not with zero.
    const int before = replies_;
    account_->start(base);
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return replies_ > before; }, 30000));
  }
  // One refresh of the account list, as the main window runs it.
  void refreshAccount() {
    // A test may have set the loading state itself to check the note; it is then left as it is.
    if (page_->accountState != AccountListState::Loading) {
      page_->accountState = AccountListState::Loading;
      page_->syncAccountNote();
    }
    const int before = replies_;
    // The call has to report success before the wait makes sense, since otherwise there would be
    // no reply to wait for.
    ASSERT_TRUE(account_->listDevices());
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return replies_ > before; }, 30000));
  }
  // Blank both when the row has not been built and when it is hidden, so the tests need not tell
  // the two apart.
  std::wstring note() { return page_->noteRow && page_->noteRow->visible ? page_->noteText->text : L""; }
  bool retryShown() { return page_->noteRow && page_->noteRow->visible && page_->retryButton->visible; }

  kvtest::ApiServer server_{json{{"tokens", {{"tok_saved", {{"email", "me@example.com"}, {"nickname", "Me"}}}}}}};
  std::unique_ptr<kelvaron::Account> account_;
  kelvaron::Connection connection_;
  int replies_ = 0;
};

TEST_F(DevicesAccountTest, TheAccountSectionFollowsTheRepliesAndSigningOut) {
  fill();
  auto& page = open();
  int opened = 0;
  page.onOpenAccount = [&] { ++opened; };
  // An empty handler is enough here: the test runs its own refreshes, but the page offers a retry
  // only when a handler is set.
  page.onRefreshAccount = [&] {};
  page.syncAccountNote();
  ASSERT_NE(page.signInBox, nullptr);
  EXPECT_TRUE(page.signInBox->visible);
  EXPECT_TRUE(page.signInButton->visible);
  page.signInButton->onClick();
  EXPECT_EQ(opened, 1);

  // The answers scripted next are used up in order, one per refresh: a list, the same list with
  // another time last seen, a 429 and a 401. Adding or dropping a refresh below would shift the
  // later checks.
  ASSERT_NO_FATAL_FAILURE(signIn(server_.base()));
  // The current device, this computer's code, a bad and a repeated code are left out;
  // a book device of the account moves into the section.
  server_.script("GET /api/v1/auth/devices",
                 json::array({listReply(json::array({device("300000001", "Home PC", 100),
                                                     device("300000002", "Self", 100, true),
                                                     device(devicestest::kOwnCode, "Me", 100),
                                                     device("12345", "Bad", 100), device("100000002", "", 100),
                                                     device("300000001", "Again", 100)})),
                              listReply(json::array({device("300000001", "Home PC", 999),
                                                     device("300000002", "Self", 100, true),
                                                     device(devicestest::kOwnCode, "Me", 100),
                                                     device("12345", "Bad", 100), device("100000002", "", 100),
                                                     device("300000001", "Again", 100)})),
                              json{{"status", 429}, {"body", {{"code", "rate_limited"}}}},
                              json{{"status", 401}, {"body", {{"code", "unauthorized"}}}}}));
  // No list has arrived yet, so loading shows a note. Later refreshes run with a list on screen
  // and show none.
  page.accountState = AccountListState::Loading;
  page.syncAccountNote();
  EXPECT_EQ(note(), L"正在加载…");
  EXPECT_FALSE(page.signInBox->visible);
  ASSERT_NO_FATAL_FAILURE(refreshAccount());
  // Six records come down to two: the current device, the own code, the invalid code and the
  // second 300000001 are dropped.
  ASSERT_EQ(page.accountDevices.size(), 2u);
  EXPECT_EQ(page.accountDevices[0].code, "300000001");
  EXPECT_EQ(page.accountDevices[1].code, "100000002");
  // The account sent no name for this device, so it keeps the one it had on the page.
  EXPECT_EQ(page.accountDevices[1].name, L"PC2");
  EXPECT_TRUE(page.accountDevices[1].account);
  EXPECT_EQ(page.localDevices.size(), 3u);
  EXPECT_EQ(page.chipLabels[1], L"我的账号 2");
  EXPECT_EQ(note(), L"");
  EXPECT_EQ(pagetest::textsOf(page.panel->list)[0], L"我的账号 · 2 台");
  ASSERT_TRUE(page.command(L"filter:acct"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"300000001", "100000002"}));
  // Account devices are managed on the account page.
  EXPECT_EQ(pagetest::itemTexts(page.menuItems("300000001")).back(), L"在「账号」页管理…");
  // Removing an account device here is turned down with a toast that points to the account page.
  page.removeOne("300000001");
  EXPECT_EQ(devicestest::lastToast(host()), L"此设备请在「账号」页管理");

  // The same list but for the time last seen: nothing is rebuilt.
  const kelvaron::DeviceItem* before = page.panel->items[0];
  ASSERT_NO_FATAL_FAILURE(refreshAccount());
  // The same pointer means the row was kept and not rebuilt, though the time last seen went from
  // 100 to 999.
  EXPECT_EQ(page.panel->items[0], before);
  EXPECT_EQ(page.accountState, AccountListState::Loaded);
  EXPECT_EQ(note(), L"");  // reloading after a list shows no note

  ASSERT_NO_FATAL_FAILURE(refreshAccount());
  // A failure after a list has loaded is worded as a failed refresh, and the two devices from the
  // last good reply stay on the page.
  EXPECT_EQ(note(), L"刷新失败（请求过于频繁），显示的是上次结果");
  EXPECT_TRUE(retryShown());
  EXPECT_EQ(page.accountDevices.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(refreshAccount());  // the sign-in expired
  EXPECT_TRUE(page.accountDevices.empty());
  // The book device 100000002 returns from the account section, which brings the local list from 3
  // back to 4.
  EXPECT_EQ(page.localDevices.size(), 4u);
  // The account filter was on when its section went away, so the page falls back to showing
  // everything. Chip 1 is now the favourites, which shows that chip positions shift with signing
  // in and out.
  EXPECT_EQ(page.filterKind, DeviceFilter::All);
  EXPECT_EQ(page.chips->selected, 0);
  EXPECT_EQ(page.chipLabels[1], L"收藏 1");
  EXPECT_TRUE(page.signInBox->visible);
  EXPECT_EQ(note(), L"");
}

TEST_F(DevicesAccountTest, FailuresSayWhyAndOfferRetryWhereItCanHelp) {
  auto& page = open();
  page.onRefreshAccount = [] {};
  // This server still accepts the sign-in but cannot list devices. Trying again would not change
  // that, so no retry is offered.
  server_.set({{"legacy", true}});
  ASSERT_NO_FATAL_FAILURE(signIn(server_.base()));
  ASSERT_NO_FATAL_FAILURE(refreshAccount());
  EXPECT_EQ(note(), L"服务器版本过低，不支持此功能");
  EXPECT_FALSE(retryShown());

  // The old account is dropped before a second one is made for another address. The port is
  // closed, so the connection fails, and that failure is itself the reply signIn waits for.
  account_.reset();
  ASSERT_NO_FATAL_FAILURE(signIn("http://127.0.0.1:" + std::to_string(kvtest::closed_port())));
  ASSERT_NO_FATAL_FAILURE(refreshAccount());
  // With no list loaded before, the wording is a failed load and not a failed refresh.
  EXPECT_EQ(note(), L"加载失败（无法连接服务器）");
  EXPECT_TRUE(retryShown());
  // The error is unchanged, but with no handler behind it the retry button is hidden at the next
  // sync.
  page.onRefreshAccount = nullptr;
  page.syncAccountNote();
  EXPECT_FALSE(retryShown());

  // Signed in, the account has no other device.
  page.setAccountDevices({kelvaron::AccountDevice{"300000002", "Self", true, 0, true}}, true);
  // The one record is the current device and is left out, so the list has loaded and is empty,
  // which gets its own note.
  EXPECT_EQ(note(), L"暂无其他设备");
  EXPECT_TRUE(page.accountDevices.empty());
  EXPECT_EQ(page.panel->emptyState->titleView->text, L"暂无设备");

  // No reply holds more than 100 records; more are not taken.
  std::vector<kelvaron::AccountDevice> many;
  // The codes run from 500000000 to 500000149, nine digits each and none repeated, so nothing but
  // the limit can shorten the list.
  for (int i = 0; i < 150; ++i) many.push_back({std::to_string(500000000 + i), "", false, 0, false});
  page.setAccountDevices(many, true);
  EXPECT_EQ(page.accountDevices.size(), 100u);
}

TEST_F(DevicesAccountTest, PresenceFromTheServerPutsOnlineDevicesFirst) {
  fill();
  server_.set({{"online", {"100000002"}}});
  auto& page = open();
  kelvaron::PresenceMonitor presence;
  bool answered = false;
  // Does the main window's part: it stores the codes, notes whether the answer was good, and
  // reloads the page. If ok is false, presence counts as unknown and not as everyone being
  // offline.
  kelvaron::Connection c = presence.online_changed.connect([&](std::vector<std::string> online, bool ok) {
    page.onlineCodes = std::set<std::string>(online.begin(), online.end());
    page.presenceKnown = ok;
    page.reload();
    answered = true;
  });
  // The address and the codes are set before the monitor is made active and asked, so the first
  // query already has both.
  presence.set_api_base(server_.base());
  presence.set_codes({"100000001", "100000002", "100000003", "200000009"});
  presence.set_active(true);
  presence.query();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return answered; }, 30000));
  ASSERT_TRUE(page.presenceKnown);
  // Online 100000002 comes ahead of 200000009 and 100000001. 100000003 still leads although the
  // server does not report it online, so presence is not the first thing the order goes by.
  EXPECT_EQ(shown(), (std::vector<std::string>{"100000003", "100000002", "200000009", "100000001"}));
  EXPECT_EQ(item("100000002")->entry.presence, 2);
  EXPECT_EQ(item("100000001")->entry.presence, 1);
  EXPECT_EQ(item("100000001")->connectButton->kind, kelvaron::ActionButton::Outline);
  EXPECT_EQ(item("100000002")->connectButton->kind, kelvaron::ActionButton::Tinted);
  std::vector<const kelvaron::Pill*> pills;
  pagetest::collect(item("100000001"), &pills);
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0]->text, L"离线");
  EXPECT_EQ(pills[0]->tooltip, L"对方未开机或未开启远程控制");
  pills.clear();
  pagetest::collect(item("100000002"), &pills);
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0]->text, L"在线");
  // Stopped before the drawing below, so that no later answer reloads the page while pointers to
  // its glyphs are held.
  presence.stop();

  // The online glyph's dot in the theme's green, light and dark.
  Relayout();
  std::vector<const kelvaron::DeviceGlyph*> glyphs;
  pagetest::collect(item("100000002"), &glyphs);
  ASSERT_EQ(glyphs.size(), 1u);
  kvtest::Canvas canvas(40, 40);
  ASSERT_TRUE(canvas.ok());
  // The same glyph is drawn once per theme. The theme is a global switch, and markStale has to
  // follow it so that the new colours are used.
  for (const auto& [light, green] : {std::pair{0, 0xFF34D399u}, std::pair{1, 0xFF059669u}}) {
    kelvaron::light_theme = light;
    theme::markStale();
    // collect hands out const pointers, while Paint needs a widget it may change, hence the cast.
    ASSERT_TRUE(canvas.Draw([&](ui::Painter& p) { const_cast<kelvaron::DeviceGlyph*>(glyphs[0])->Paint(p); }));
    const kvtest::Pixels px = canvas.Read();
    // Samples one point inside the dot and allows a distance of 2, so slight rounding in the
    // drawing does not fail the test.
    EXPECT_LE(kvtest::rgb_distance(canvas.AtDip(px, 33, 33), green), 2) << "light " << light;
  }
}

}  // namespace
