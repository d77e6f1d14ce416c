// The main window's content pages still in their least form: each a page that
// names itself and says plainly what it holds so far.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/kit/Page.h"

namespace kelvaron {

class TextView;

class RemotePage : public Page {
 public:
  // Who controls this computer now: how many, whether the primary host's
  // controller is among them, and the first one's name.
  struct HostPeople {
    int32_t count = 0;
    bool primary = false;
    std::wstring firstName;
  };

  RemotePage();

  // The host's status line (tone: 0 ready, 1 off, 2 attention, 4 controlled).
  void setHostState(int tone, const std::wstring& text);
  // This computer's device code as received and its password.
  void setIdentity(const std::wstring& code, const std::wstring& password);
  void setListen(bool on);

  int hostTone = 0;
  std::wstring hostText;
  std::wstring code;       // without blanks, for copying
  std::wstring codeText;   // as received
  std::wstring password;   // leading and trailing blanks and tabs removed
  bool listen = true;
  bool stopped = false;

 private:
  TextView* statusView = nullptr;
  TextView* codeView = nullptr;
};
class TransferPage : public Page {
 public:
  TransferPage();
};
class AccountPage : public Page {
 public:
  AccountPage();
};

}  // namespace kelvaron
