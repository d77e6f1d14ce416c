// The remote page ("远程控制"), the main window's first page: a row with the
// host card (this computer as a host: device code, password, who controls it)
// and the connect card (the code and password of another computer), the card
// of the sessions this computer controls, and the frequent devices.
//
// The page talks to the main window only through its callback members (an
// unset one makes its control do nothing); the main window writes the host
// facts and calls the small operations below when its state changes.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/pages/DeviceEntry.h"
#include "app/shell/ShellPickers.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiTimer.h"
#include "ui/layers/Menu.h"

namespace ui {
class CheckBox;
class Switch;
class Tabs;
}  // namespace ui

namespace kelvaron {

class ActionButton;
class DeviceListPanel;
class HeroStatus;
class IconTool;
class IconView;
class SessionsCard;
class TextField;
class TextView;

constexpr wchar_t kProductLabel[] = L"澄隼 Kelvaron";
constexpr size_t kCodeFieldUnits = 64;
constexpr size_t kPasswordFieldUnits = 32;
constexpr uint32_t kStatusClearMs = 5000;

// The text style of the code field for its text: 6 for digits, blanks and
// hyphens (and empty), else 4 up to 12 characters and 0 from 13 on.
int connectCodeStyle(const std::wstring& text);
// "每次会话后" .. "仅手动" by the rotation setting; out of range reads as 0.
std::wstring rotationLabel(int rotation);
// The password as the card shows it while hidden.
std::wstring maskedPassword(const std::wstring& password);
// The first controller's name in the blacklist item: cut at a width of 20
// (units above U+2E7F count 2) with "…", "第一位" when empty.
std::wstring blacklistName(const std::wstring& name);

class RemotePage : public Page {
 public:
  // Who controls this computer: the main session and active guest sessions
  // together, whether the main one runs, and the first one's name.
  struct HostPeople {
    int32_t count = 0;
    bool serving = false;
    std::wstring firstName;
  };

  explicit RemotePage(DeviceStores stores = {});
  ~RemotePage() override;

  // Connect card.
  std::unique_ptr<ui::Widget> buildConnectCard();
  void setTarget(const std::wstring& code, const std::wstring& password);
  void syncSavedPassword();
  void showInvite(const std::string& code, bool withPassword);
  void setSessionStatus(int tone, const std::wstring& text, bool autoClear);
  void popupRecents();
  std::vector<ui::MenuItem> recentItems();
  void submit();
  // Shows the sign-in prompt instead of the form, or the form again.
  void setSignInFace(bool signIn);

  // Host card.
  std::unique_ptr<ui::Widget> buildHeroCard();
  void setPasswords();
  void showPassword();
  void setIncoming();
  void setHostState(int tone, const std::wstring& text);
  void setListen(bool on);
  void popupPermissions();
  std::vector<ui::MenuItem> permissionItems();
  std::vector<ui::MenuItem> disconnectItems();
  // The main window's part of a new identity: the code without blanks, its
  // display form on the card and the password trimmed of blanks and tabs.
  void setIdentity(const std::wstring& code, const std::wstring& password);

  // Frame and frequent devices.
  void syncFrequent();
  void popupDeviceMenu(const std::string& code, ui::Widget* anchor);
  std::vector<ui::MenuItem> deviceMenuItems(const std::string& code);

  // Callbacks the main window sets.
  std::function<void(const std::wstring& code, const std::wstring& password)> onConnect;
  std::function<void()> onSignIn;
  std::function<void(uint32_t id)> onOpenSession;
  std::function<void(uint32_t id)> onStopSession;
  std::function<void(const std::vector<std::wstring>& paths)> onSendFiles;
  std::function<bool(bool blacklist)> onDisconnectAll;
  std::function<bool()> isControllerInput;
  std::function<HostPeople()> hostPeople;
  std::function<void()> onHangUpVoice;
  std::function<void(int bit)> onTogglePermission;
  std::function<void()> onRenewCode;
  std::function<void()> onRestartHost;
  std::function<void(bool on)> onListenChanged;
  std::function<void()> onOpenSecuritySettings;
  std::function<void()> onShowAllDevices;
  std::function<void(bool on)> onRememberPassword;
  std::function<void(bool accept)> onInviteAnswer;
  std::function<void()> onDevicePrefsChanged;

  // Connect card state.
  TextField* codeField = nullptr;
  int codeStyle = 6;
  TextField* passwordField = nullptr;
  IconTool* recentsTool = nullptr;
  ActionButton* connectButton = nullptr;
  ui::CheckBox* rememberBox = nullptr;
  ui::Tabs* modeTabs = nullptr;
  TextView* headerHint = nullptr;
  ui::Widget* form = nullptr;
  ui::Widget* signInBox = nullptr;
  TextView* signInText = nullptr;
  ActionButton* signInButton = nullptr;
  ui::Widget* inviteBanner = nullptr;
  TextView* inviteText = nullptr;
  IconView* statusIcon = nullptr;
  TextView* statusText = nullptr;
  UiTimer statusTimer;
  bool statusTimerArmed = false;
  std::vector<std::pair<std::wstring, std::wstring>> recentTargets;  // display code, name

  // Host facts, written by the main window.
  std::wstring ownCode;   // without blanks; empty while unknown
  std::wstring password;  // trimmed of blanks and tabs
  bool fixedMode = false;
  bool fixedAlso = false;
  int rotation = 0;
  uint32_t permissions = 0;
  bool shown = true;
  bool serving = false;
  bool hostFailed = false;
  bool voice = false;
  int hostTone = 1;
  std::wstring hostText;
  FileDialogFactory fileDialogFactory;  // empty: the system's dialog

  // Host card widgets.
  ui::Switch* listenSwitch = nullptr;
  HeroStatus* status = nullptr;
  IconTool* permissionsTool = nullptr;
  IconTool* hangUpTool = nullptr;
  TextView* codeText = nullptr;
  TextView* passwordCaption = nullptr;
  TextView* passwordDetail = nullptr;
  TextView* passwordText = nullptr;
  IconTool* showTool = nullptr;
  IconTool* renewTool = nullptr;
  ActionButton* sendButton = nullptr;
  ActionButton* disconnectButton = nullptr;
  ActionButton* fixedButton = nullptr;
  ActionButton* inviteButton = nullptr;
  ActionButton* retryButton = nullptr;

  // Frame.
  SessionsCard* sessionsCard = nullptr;
  DeviceListPanel* frequentPanel = nullptr;
  ActionButton* showAllButton = nullptr;
  std::set<std::string> onlineCodes;
  bool presenceKnown = false;
  DeviceActions deviceActions;

 private:
  void applyCodeStyle();
  // True (after the toast) when the click came from a connected controller.
  bool refusedForController();
  void copyInvitation();
  void sendFiles();
  void popupDisconnect();
  void copyDeviceCode(const std::string& code);
  void fillTarget(const std::string& code);
  void showMenuBelow(std::vector<ui::MenuItem> items, const ui::Widget* anchor, ui::Widget* owner);

  DeviceStores stores_;
  UiPoster alive_;
};

}  // namespace kelvaron
