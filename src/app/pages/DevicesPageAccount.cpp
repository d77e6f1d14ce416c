// The devices page's account part: the account's device list as the main
// window hands it over, the sign-in box shown while signed out, and the note
// row that tells of loading, failures and an account without other devices.
#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/DevicesPage.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {
namespace {

// Index into the panel's toolRows; the selection bar sits at index 2, so the note and the bar can
// show at the same time.
constexpr int kNoteRow = 3;

// Compares position by position, so the same devices in another order count as a change and lead
// to a reload.
bool sameAccountList(const std::vector<AccountDevice>& a, const std::vector<AccountDevice>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The time last seen changes with every reply; it alone never rebuilds the list.
    if (a[i].code != b[i].code || a[i].name != b[i].name || a[i].online != b[i].online ||
        a[i].current != b[i].current) {
      return false;
    }
  }
  return true;
}

// Words for the bracketed part of a failure note. syncAccountNote deals with kAccountUnsupported
// before it asks here; an error without its own case reads as a server error.
std::wstring failureReason(int error) {
  if (error == kAccountUnreachable) return L"无法连接服务器";
  if (error == kAccountRateLimited) return L"请求过于频繁";
  return L"服务器错误";
}

}  // namespace

void DevicesPage::setAccountDevices(const std::vector<AccountDevice>& list, bool signedIn) {
  // A repeated signed-out report returns early and costs no reload. On the first one accountLoaded
  // must drop together with accountRaw: otherwise an empty list after the next sign-in would
  // compare equal to the emptied accountRaw and be taken for unchanged.
  if (!signedIn) {
    if (accountState == AccountListState::SignedOut) return;
    accountState = AccountListState::SignedOut;
    accountLoaded = false;
    accountRaw.clear();
    reload();
    return;
  }
  // A reply holds at most this many; anything past it is not the server's.
  std::vector<AccountDevice> kept(list.begin(), list.begin() + std::min(list.size(), kAccountMaxListEntries));
  // An unchanged list skips the reload, but the state still becomes Loaded and the note is synced,
  // so a loading or failure note does not linger. accountRaw then keeps the earlier copy with its
  // older last-seen times.
  if (accountLoaded && sameAccountList(kept, accountRaw)) {
    accountState = AccountListState::Loaded;
    syncAccountNote();
    return;
  }
  accountState = AccountListState::Loaded;
  accountLoaded = true;
  accountRaw = std::move(kept);
  reload();
}

// Brings the sign-in box and the note row in line with accountState. Both are built on first need
// and afterwards only shown or hidden, so the calls can be repeated freely.
void DevicesPage::syncAccountNote() {
  const bool signedOut = accountState == AccountListState::SignedOut;
  if (signedOut && !signInBox) {
    signInBox = makeBox(panel->footerRow(), Box::Horizontal, 8, Box::Center);
    signInBox->flex = 1;
    signInBox->padding.top = 4;
    addParagraph(signInBox, L"登录后显示同一账号下的设备")->flex = 1;
    signInButton = signInBox->Add(std::make_unique<ActionButton>(L"去登录", ActionButton::Ghost, kNoIcon, kNoIcon));
    signInButton->onClick = [this] {
      if (onOpenAccount) onOpenAccount();
    };
  }
  // While the box has never been needed the footer is left as it is. The button follows
  // onOpenAccount as set at this moment; a handler assigned later shows it at the next sync.
  if (signInBox) {
    panel->footer->SetVisible(signedOut);
    signInBox->SetVisible(signedOut);
    signInButton->SetVisible(static_cast<bool>(onOpenAccount));
  }

  std::wstring text;
  int ink = static_cast<int>(Ink::Secondary);
  bool retry = false;
  switch (accountState) {
    case AccountListState::Loading:
      // Only the first load is announced. A refresh with a list already loaded stays silent and
      // leaves that list on show.
      if (!accountLoaded) text = L"正在加载…";
      break;
    case AccountListState::Failed:
      ink = static_cast<int>(Ink::Warning);
      if (accountError == kAccountUnsupported) {
        text = L"服务器版本过低，不支持此功能";
      } else {
        // With devices still listed from an earlier reply the text says that they are the last
        // result; with none it is a plain load failure. Retrying is offered here but not for an
        // unsupported server, and only when a handler is set.
        text = format_text(accountDevices.empty() ? L"加载失败（%1）" : L"刷新失败（%1），显示的是上次结果",
                           {failureReason(accountError)});
        retry = static_cast<bool>(onRefreshAccount);
      }
      break;
    case AccountListState::Loaded:
      if (accountDevices.empty()) text = L"暂无其他设备";
      break;
    case AccountListState::SignedOut:
      break;
  }
  // No text and no row means nothing to do. Once the row exists the code must go on even for empty
  // text, because that is what hides the old note.
  if (text.empty() && !noteRow) return;
  if (!noteRow) {
    noteRow = panel->toolRows[kNoteRow];
    noteRow->padding = {0, 2, 0, 6};
    noteText = noteRow->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), ink));
    noteText->flex = 1;
    noteText->wrap = true;
    retryButton = noteRow->Add(std::make_unique<ActionButton>(L"重试", ActionButton::Ghost, kNoIcon, kNoIcon));
    retryButton->onClick = [this] {
      if (onRefreshAccount) onRefreshAccount();
    };
  }
  noteText->setText(text);
  if (noteText->ink != ink) {
    noteText->ink = ink;
    noteText->Invalidate();
  }
  retryButton->SetVisible(retry);
  noteRow->SetVisible(!text.empty());
}

}  // namespace kelvaron
