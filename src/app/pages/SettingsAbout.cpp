// The settings tab "关于": what the program is and where it keeps its data,
// the software update's state with its one button, and the diagnostics card.
#include <memory>

#include "app/kit/AppIcon.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/InstallCli.h"
#include "app/shell/ProductPages.h"
#include "app/shell/ShellOpen.h"
#include "core/api/ApiBase.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "core/device/OwnDevice.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {
namespace {

// Fills the about tab and keeps its update card current. buildAbout creates the widgets once and
// leaves pointers to them in members; the sync and set methods later change those widgets in
// place. Update news comes in through setUpdateState, which stores the status and redraws the card
// from it, and the update button reads that stored status when clicked. Links and the data folder
// open through openExternal, which gives way to the service-mode refusal.
constexpr float kAboutButtonHeight = 30;
constexpr float kInfoLabelWidth = 84;
constexpr float kLogoSize = 36;

}  // namespace

// Result 1 means nothing to offer, and syncInstallButton hides the button for it. State 2 with
// newer set gives 1, while state 2 without it stays 2 and the button reads "覆盖安装".
int install_offer() {
  const InstalledVersionInfo info = installed_version_info();
  if (info.state == 1 || info.newer) return 1;
  return info.state;
}

std::wstring aboutFingerprintText(const std::string& fingerprint) {
  return fingerprint.empty() ? L"（不可用）" : utf8_to_wide(fingerprint_short_text(fingerprint));
}

// The service-mode test comes first, so in that mode even an empty target takes the refusal path;
// elsewhere an empty target is dropped silently.
void SettingsPage::openExternal(const std::wstring& target) {
  if (refuseInServiceMode(this) || target.empty()) return;
  shell_open(target);
}

void SettingsPage::addInfoLine(Box* card, const std::wstring& label, const std::wstring& value) {
  Box* line = makeBox(card, Horizontal, 12, Start);
  TextView* name = line->Add(
      std::make_unique<TextView>(label, static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  // Equal minimum and maximum widths pin the label column, so the values of successive lines start
  // at the same place whatever the label's length.
  name->minWidth = kInfoLabelWidth;
  name->maxWidth = kInfoLabelWidth;
  TextView* shown = line->Add(std::make_unique<TextView>(value, static_cast<int>(ui::TextStyle::Caption), Ink::Text));
  // A data path can be longer than the card is wide, so the value takes the remaining width and
  // wraps.
  shown->wrap = true;
  shown->flex = 1;
  infoValues.push_back(shown);
}

ActionButton* SettingsPage::linkButton(Box* line, const std::wstring& label, const std::wstring& link) {
  ActionButton* button =
      line->Add(std::make_unique<ActionButton>(label, ActionButton::Ghost, kNoIcon, Icon::ExternalLink));
  button->height = kAboutButtonHeight;
  button->tooltip = link;
  // The link is captured by value because the parameter is only a reference and the click comes
  // long after this call has returned.
  button->onClick = [this, link] { openExternal(link); };
  aboutButtons.push_back(button);
  return button;
}

// Without an installOffer callback the offer counts as 1, which hides the button. Offers 0 and 2
// show it, with different labels.
void SettingsPage::syncInstallButton() {
  if (!installButton) return;
  const int offer = installOffer ? installOffer() : 1;
  const std::wstring text = offer == 2 ? L"覆盖安装" : L"安装到这台电脑";
  const bool shown = offer == 0 || offer == 2;
  // Both label and visibility must match before the relayout is skipped; a change of label alone
  // also changes the button's width.
  if (installButton->text == text && installButton->visible == shown) return;
  installButton->text = text;
  installButton->SetVisible(shown);
  installButton->MarkLayoutDirty();
  installButton->Invalidate();
}

void SettingsPage::buildAbout(Box* column) {
  Box* card = column->Add(std::make_unique<Panel>(20.0f, 18.0f, 10.0f));
  card->align = Stretch;
  Box* top = makeBox(card, Horizontal, 12, Center);
  makeAppLogo(top, kLogoSize);
  Box* names = makeBox(top, Vertical, 2, Stretch);
  names->flex = 1;
  names->Add(std::make_unique<TextView>(L"澄隼 Kelvaron", static_cast<int>(ui::TextStyle::Title), Ink::Text));
  const bool elevated = isElevated ? isElevated() : false;
  versionLine = names->Add(std::make_unique<TextView>(
      format_text(L"版本 %1  ·  %2", {utf8_to_wide(kProgramVersion), elevated ? L"以管理员身份运行" : L"以普通权限运行"}),
      static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  ActionButton* dataButton =
      top->Add(std::make_unique<ActionButton>(L"打开数据目录", ActionButton::Tinted, Icon::FolderOpen, kNoIcon));
  dataButton->height = kAboutButtonHeight;
  dataButton->tooltip = L"设置、设备密钥和日志";
  // data_dir() is asked again at each click, whereas the info line below keeps the text it had
  // when the tab was built.
  dataButton->onClick = [this] { openExternal(data_dir()); };
  aboutButtons.push_back(dataButton);
  // A copy run from wherever it was unpacked can install itself here.
  installButton = top->Add(std::make_unique<ActionButton>(L"安装到这台电脑", ActionButton::Tinted, Icon::Download, kNoIcon));
  installButton->height = kAboutButtonHeight;
  // The callback is looked up at the click, so it may be assigned after the tab is built; until
  // then a click does nothing.
  installButton->onClick = [this] {
    if (onInstallApp) onInstallApp();
  };
  syncInstallButton();
  card->Add(std::make_unique<Divider>());
  addInfoLine(card, L"数据目录", data_dir());
  addInfoLine(card, L"设备指纹", aboutFingerprintText(own_fingerprint()));
  card->Add(std::make_unique<Divider>());
  Box* links = makeBox(card, Horizontal, 4, Center);
  linkButton(links, L"官网", kProductSiteUrl);
  linkButton(links, L"用户协议", kTermsPageUrl);
  linkButton(links, L"隐私政策", kPrivacyPageUrl);

  Box* updates = column->Add(std::make_unique<Panel>(20.0f, 14.0f, 6.0f));
  updates->align = Stretch;
  Box* heading = addSection(updates, L"软件更新");
  updateButton = heading->Add(std::make_unique<ActionButton>(L"检查更新", ActionButton::Tinted, Icon::Refresh, kNoIcon));
  updateButton->height = kAboutButtonHeight;
  // One button serves two actions, chosen by the status stored at the time of the click and not by
  // the label: install when an update is ready, otherwise check.
  updateButton->onClick = [this] {
    if (updateStatus.state == kUpdateReady) {
      if (onInstallUpdate) onInstallUpdate();
    } else if (onCheckUpdate) {
      onCheckUpdate();
    }
  };
  updateStatusView = addParagraph(updates, L"");
  notesHeading = updates->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  notesView = updates->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Body), Ink::Text));
  notesView->wrap = true;
  // Has to come after notesView is created: setUpdateState tests only updateButton and then uses
  // the status, heading and notes views unchecked.
  setUpdateState(UpdateStatus{});
  buildDiagnostics(column);
}

std::wstring SettingsPage::updateStatusText(const UpdateStatus& status) {
  switch (status.state) {
    case kUpdateChecking:
      return L"正在检查更新…";
    case kUpdateUpToDate:
      return format_text(L"已是最新版本（%1）", {utf8_to_wide(kProgramVersion)});
    case kUpdateDownloading:
      // A negative progress means the percentage is not known: -1 gives the text without a number,
      // 40 gives "40%".
      return status.progress < 0
                 ? format_text(L"发现新版本 %1，正在后台下载…", {status.version})
                 : format_text(L"发现新版本 %1，正在后台下载 %2%…", {status.version, std::to_wstring(status.progress)});
    case kUpdateReady:
      return format_text(L"新版本 %1 已就绪，重启后生效", {status.version});
    case kUpdateFailed:
    case kUpdateUnavailable:
      return status.detail;
    default:
      return L"自动检查更新已开启";
  }
}

void SettingsPage::setUpdateState(const UpdateStatus& status) {
  updateStatus = status;
  // Before the card is built the status is only stored.
  if (!updateButton) return;
  const bool ready = status.state == kUpdateReady;
  updateButton->text = ready ? L"立即更新" : L"检查更新";
  updateButton->kind = ready ? ActionButton::Primary : ActionButton::Tinted;
  updateButton->leadingIcon = ready ? Icon::Download : Icon::Refresh;
  // Unavailable disables the button just as a running check or download does; a failed check
  // leaves it enabled so the user can try again.
  const bool busy = status.state == kUpdateChecking || status.state == kUpdateDownloading ||
                    status.state == kUpdateUnavailable;
  setWidgetEnabled(updateButton, !busy);
  updateButton->MarkLayoutDirty();
  updateButton->Invalidate();
  updateStatusView->setText(updateStatusText(status));
  // The heading names the version, so notes that arrive without one stay hidden, and both texts
  // are emptied.
  const bool notes = !status.version.empty() && !status.notes.empty();
  notesHeading->setText(notes ? format_text(L"%1 的更新说明", {status.version}) : std::wstring());
  notesView->setText(notes ? status.notes : std::wstring());
  if (notesHeading->visible != notes) notesHeading->SetVisible(notes);
  if (notesView->visible != notes) notesView->SetVisible(notes);
}

}  // namespace kelvaron
