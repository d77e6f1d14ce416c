// The session window's security card: its switches act on the active pane,
// its rows and pill follow the snapshot, and the bar's shield (when the
// window has its bar) follows the same summary.
#include "app/session/CcState.h"
#include "app/session/ControlCenter.h"
#include "app/session/QuickPanel.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SecurityCard.h"
#include "app/session/SessionPane.h"
#include "app/session/StatsCard.h"
#include "core/base/Log.h"

namespace kelvaron {

void RemoteWindow::setupSecurityCard() {
  securityCard = std::make_unique<SecurityCard>();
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
  for (size_t i = 0; i < summary.size() && i < securityCard->items.size(); ++i) securityCard->items[i] = summary[i];
  securityCard->sync();
}

void RemoteWindow::toggleSecurityCard() {
  if (!securityCard) return;
  if (securityCard->hwnd && IsWindowVisible(securityCard->hwnd)) {
    securityCard->hideIfOwnerHidden();
    return;
  }
  if (!popup_may_reopen(*securityCard) || !securityCard->create(hwnd)) return;
  closePopups(securityCard.get());
  syncSecurity(snapshot());
  securityCard->showAt(popupFallback());
  std::vector<CcSecurityEntry> items(securityCard->items.begin(), securityCard->items.end());
  LOG_INFO("security card: %s", cc_security_log_text(items).c_str());
}

}  // namespace kelvaron
