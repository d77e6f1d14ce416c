// The main window's content pages still in their least form: each a page that
// names itself and says plainly what it holds so far. The remote page has a
// header of its own.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/kit/Page.h"
#include "app/pages/RemotePage.h"

namespace kelvaron {

class TransferPage : public Page {
 public:
  TransferPage();
};
class SettingsPage : public Page {
 public:
  SettingsPage();
};
class AccountPage : public Page {
 public:
  AccountPage();
};

}  // namespace kelvaron
