// The main window's content pages still in their least form: each a page that
// names itself and says plainly what it holds so far. The remote and transfer
// pages have headers of their own.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/kit/Page.h"
#include "app/pages/RemotePage.h"

namespace kelvaron {

class SettingsPage : public Page {
 public:
  SettingsPage();
};

}  // namespace kelvaron
