// The devices page ("我的设备"): every device the user knows in one list (the
// device book merged with the connection history), searched, filtered by the
// chips, ordered and shown as rows or cards; a menu per device, connecting,
// and the page's "devices" text commands with their state line.
//
// UI thread only. The stores are the program's own unless a test hands in
// others.
#pragma once

#include <functional>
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
class ComboBox;
}

namespace kelvaron {

class ActionButton;
class ChipGroup;
class DeviceListPanel;
class IconTool;
class TextField;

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

  DeviceList localDevices;
  DeviceList accountDevices;
  std::vector<AccountDevice> accountRaw;  // the account's list as last received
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

 private:
  void buildListTools();
  void buildFilterChips();
  void setEmptyState(const std::wstring& query);
  const DeviceEntry* entryOf(const std::string& code) const;
  void copyCode(const std::string& code);
  std::wstring searchText() const;

  DeviceBook& book() const;

  DeviceStores stores_;
  UiPoster alive_;
};

}  // namespace kelvaron
