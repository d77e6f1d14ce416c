// The main window's six content pages in their least form: each a page that
// names itself and says plainly what it holds so far.
//
// UI thread only.
#pragma once

#include "app/kit/Page.h"

namespace kelvaron {

class RemotePage : public Page {
 public:
  RemotePage();
};
class DevicesPage : public Page {
 public:
  DevicesPage();
};
class TransferPage : public Page {
 public:
  TransferPage();
};
class HistoryPage : public Page {
 public:
  HistoryPage();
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
