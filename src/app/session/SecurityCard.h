// The security card: a small popup of the session window gathering the four
// protections a controller can switch on the host (privacy screen, the lock
// of its keyboard and mouse, muting its speakers, locking it when the
// session ends), one switch row each, with a pill that counts those on. The
// control center's security tab uses the same rows.
//
// UI thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "app/kit/Box.h"
#include "app/kit/PopupPanel.h"
#include "app/session/CcState.h"

namespace ui {
class Switch;
}

namespace kelvaron {

class Pill;
class TextView;

constexpr wchar_t kSecurityCardClass[] = L"KelvaronSecurityCard";
constexpr float kSecurityCardWidthDip = 340;

// One protection: icon, label, its second line and a switch.
class SecurityRow : public Box {
 public:
  SecurityRow(CcAction action, bool on);
  ~SecurityRow() override;

  // Brings the switch and the second line in line (the reason while
  // disabled); true when the second line changed.
  bool update(bool on, bool enabled, const std::wstring& reason);

  std::function<void(bool on)> onToggle;
  std::wstring hint;
  ui::Switch* toggle = nullptr;
  TextView* detail = nullptr;

 private:
  void fireToggle(bool value);
};

class SecurityCard : public PopupPanel {
 public:
  enum Item : int { Privacy = 0, InputLock = 1, HostMute = 2, LockAfter = 3 };
  static constexpr int kItems = 4;

  SecurityCard();
  ~SecurityCard() override;
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;

  // The rows and the pill from the items; a visible card is placed again
  // when a row's second line changed.
  void sync();

  std::function<void(int item, bool on)> onToggle;
  std::array<CcSecurityEntry, kItems> items{};
  Pill* pill = nullptr;
  std::array<SecurityRow*, kItems> rows{};
};

// The action of a security item.
CcAction security_action(int item);

}  // namespace kelvaron
