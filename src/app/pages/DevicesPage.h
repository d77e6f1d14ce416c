// The devices page ("我的设备"): every device the user knows in one list (the
// device book merged with the connection history), searched, filtered by the
// chips, ordered and shown as rows or cards; a menu per device, connecting,
// favourites and groups, selection with batch actions and removal, adding and
// renaming, the account's other devices in a section of their own, and the
// page's "devices" text commands with their state line.
//
// UI thread only. The stores are the program's own unless a test hands in
// others.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/pages/DeviceEntry.h"
#include "core/signal/UiThread.h"
#include "core/store/DeviceBook.h"
#include "ui/layers/Menu.h"

namespace ui {
class CheckBox;
class ComboBox;
}  // namespace ui

namespace kelvaron {

class ActionButton;
class Box;
class ChipGroup;
class DeviceListPanel;
class IconTool;
class TextField;
class TextView;

// The state of the account's device list, as the main window reports it.
enum class AccountListState : int32_t { SignedOut = 1, Loading = 2, Failed = 3, Loaded = 4 };

class DevicesPage : public Page {
 public:
  explicit DevicesPage(DeviceStores stores = {});
  ~DevicesPage() override;

  bool OnKeyDown(const ui::KeyEvent& e) override;

  void reload();
  void refresh();
  bool command(const std::wstring& text);
  void setView(int v);
  void setOrder(int o);
  void clearSearch();
  void syncChips();
  void selectChip(int index);
  std::vector<ui::MenuItem> menuItems(const std::string& code);
  std::wstring displayName(const std::string& code) const;
  DeviceList filterAndSort(const DeviceList& list, const std::wstring& query) const;
  void logState() const;

  // Reports a change of the device book's health since the last report.
  void showDeviceBookHealth();
  // True (after saying why) when the book must not be changed now.
  bool bookRefused();
  void showSaveFailed();
  // Marks or unmarks the devices; the toast counts those whose mark changed.
  void setFavourite(const std::vector<std::string>& codes, bool on, bool withToast);

  // Groups: each works on the book through the guard and ends in one toast.
  void moveToGroup(const std::vector<std::string>& codes, const std::wstring& name);
  void askNewGroup(const std::vector<std::string>& codes);
  void renameGroup();
  void applyGroupRename(const std::wstring& oldName, const std::wstring& text);
  void dissolveGroup();
  void applyDissolve(const std::wstring& name, bool accepted);
  void appendGroupItems(std::vector<ui::MenuItem>& items, const std::string& code);
  std::vector<ui::MenuItem> groupMenuItems(const std::vector<std::string>& codes, const std::wstring& current);
  std::vector<std::string> devicesInGroup(const std::wstring& name) const;

  // Selection mode and removal.
  void syncSelectionBar();
  void selectAll(bool on);
  std::vector<std::string> selectedCodes() const;
  void removeDevices(const std::vector<std::string>& codes, bool confirmed);
  void removeOne(const std::string& code);

  // Adding and renaming.
  void showAddDialog();
  void addDevice(const std::string& code, const std::wstring& name);
  void renameDevice(const std::string& code);
  const std::string& ownDeviceCode();

  // The account's devices, as the main window hands them over.
  void setAccountDevices(const std::vector<AccountDevice>& list, bool signedIn);
  void syncAccountNote();

  std::function<void(const std::string& code)> onConnect;
  std::function<void(const std::string& code)> onFillCode;
  std::function<void()> onChanged;
  std::function<void()> onRefreshAccount;
  std::function<void()> onOpenAccount;
  DeviceActions deviceActions;

  DeviceListPanel* panel = nullptr;
  TextField* searchField = nullptr;
  IconTool* clearTool = nullptr;
  ui::ComboBox* orderCombo = nullptr;
  IconTool* listTool = nullptr;
  IconTool* cardTool = nullptr;
  ChipGroup* chips = nullptr;
  ActionButton* addButton = nullptr;
  ActionButton* renameGroupButton = nullptr;
  ActionButton* dissolveGroupButton = nullptr;
  ActionButton* selectButton = nullptr;
  ui::CheckBox* selectAllBox = nullptr;
  TextView* selectionText = nullptr;
  std::vector<ActionButton*> batchButtons;
  ActionButton* doneButton = nullptr;
  Box* signInBox = nullptr;
  ActionButton* signInButton = nullptr;
  Box* noteRow = nullptr;
  TextView* noteText = nullptr;
  ActionButton* retryButton = nullptr;
  // The add dialog's widgets while it is open.
  TextField* addCodeField = nullptr;
  TextField* addNameField = nullptr;
  TextView* addErrorLine = nullptr;

  DeviceList localDevices;
  DeviceList accountDevices;
  std::vector<AccountDevice> accountRaw;  // the account's list as last received
  AccountListState accountState = AccountListState::SignedOut;
  bool accountLoaded = false;
  int accountError = 0;
  std::set<std::string> onlineCodes;
  bool presenceKnown = false;
  DeviceFilter filterKind = DeviceFilter::All;
  std::wstring filterGroup;
  std::vector<std::wstring> groupNames;
  std::vector<std::wstring> chipLabels;
  std::vector<std::pair<DeviceFilter, std::wstring>> chipFilters;
  int sortOrder = 0;
  bool selecting = false;
  std::set<std::string> selection;
  std::vector<std::string> shownCodes;
  size_t shownCount = 0;
  std::string firstLocalCode;
  std::string firstCode;
  DeviceBook::Health lastHealth = DeviceBook::Health::Ok;
  // This computer's device code; read from the identity on first need when empty.
  std::string ownCode;
  // Removed devices whose preferences could not be erased yet: tried again at each reload.
  std::set<std::string> pendingForget;

 private:
  void buildListTools();
  void buildFilterChips();
  void buildSelectTools(Box* row);
  void forgetPendingPrefs();
  void changed();
  void setEmptyState(const std::wstring& query);
  const DeviceEntry* entryOf(const std::string& code) const;
  void copyCode(const std::string& code);
  std::wstring searchText() const;

  DeviceBook& book() const;

  // `f` run only while the page lives: for prompts and dialogs, which can
  // outlast it on the window's layers.
  template <typename... Args, typename F>
  std::function<void(Args...)> whileAlive(F f) {
    return [life = std::weak_ptr<int>(life_), f = std::move(f)](Args... args) {
      if (!life.expired()) f(args...);
    };
  }

  DeviceStores stores_;
  UiPoster alive_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kelvaron
