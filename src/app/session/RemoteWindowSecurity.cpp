// The session window's security card: its switches act on the active pane,
// its rows and pill follow the snapshot, and the bar's shield (when the
// window has its bar) follows the same summary.
#include <algorithm>

#include "app/kit/Buttons.h"
#include "app/session/BarTools.h"
#include "app/session/CcState.h"
#include "app/session/ControlCenter.h"
#include "app/session/QuickPanel.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SecurityCard.h"
#include "app/session/SessionPane.h"
#include "app/session/StatsCard.h"
#include "app/session/FloatBar.h"
#include "core/base/Text.h"
#include "core/base/Log.h"

namespace kelvaron {

void RemoteWindow::setupSecurityCard() {
  securityCard = std::make_unique<SecurityCard>();
  // The switch hands over the value it wants, so the setters get on itself and not the reverse of
  // the pane's field as in runAction. The pane is looked up on each call, so the switches follow
  // the active tab.
  securityCard->onToggle = [this](int item, bool on) {
    SessionPane* p = active;
    if (!p) return;
    switch (item) {
      case SecurityCard::Privacy: p->setPrivacyScreen(on); break;
      case SecurityCard::InputLock: p->setInputLock(on); break;
      case SecurityCard::HostMute: p->setHostMute(on); break;
      case SecurityCard::LockAfter: p->setLockAfter(on); break;
      default: return;
    }
    syncControls();
  };
}

void RemoteWindow::syncSecurity(const CcState& state) {
  if (!securityCard) return;
  const std::vector<CcSecurityEntry> summary = cc_security_summary(state);
  // Rows are matched by position alone, so the summary must list its entries in the order of the
  // card's item numbers. The double bound lets either side be shorter.
  for (size_t i = 0; i < summary.size() && i < securityCard->items.size(); ++i) securityCard->items[i] = summary[i];
  securityCard->sync();
  const int on = static_cast<int>(std::count_if(summary.begin(), summary.end(), [](const CcSecurityEntry& e) { return e.on; }));
  std::wstring tip = utf8_to_wide("安全状态：") + utf8_to_wide("没有进行中的会话");
  if (state.connected) {
    tip = on > 0 ? format_text(utf8_to_wide("安全状态：已开启 %1 项"), {std::to_wstring(on)}) : utf8_to_wide("安全状态");
  }
  // The window's bar and the floating bar may each be missing; a null entry is skipped below.
  BarTools* bars[] = {barTools, floatBar && floatBar->row ? floatBar->row->tools : nullptr};
  for (BarTools* t : bars) {
    if (!t) continue;
    // The shield is enabled by the connection alone, while its active look depends on the count of
    // entries that are on.
    t->security->enabled = state.connected;
    t->security->active = on > 0;
    t->security->tooltip = tip;
    t->security->Invalidate();
  }
}

void RemoteWindow::toggleSecurityCard() {
  if (!securityCard) return;
  if (securityCard->hwnd && IsWindowVisible(securityCard->hwnd)) {
    securityCard->hideIfOwnerHidden();
    return;
  }
  // The other popups are closed only once this one is sure to open.
  if (!popup_may_reopen(*securityCard) || !securityCard->create(hwnd)) return;
  closePopups(securityCard.get());
  // Fills the rows before showAt, so the card comes up with the settings of the pane that is
  // active now, even if it was last used with another tab.
  syncSecurity(snapshot());
  BarTools* at = activeTools();
  securityCard->showAt(anchorOr(at ? at->security : nullptr));
  std::vector<CcSecurityEntry> items(securityCard->items.begin(), securityCard->items.end());
  LOG_INFO("security card: %s", cc_security_log_text(items).c_str());
}

}  // namespace kelvaron
