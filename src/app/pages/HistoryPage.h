// The history page ("连接记录"): every stored session of either role, newest
// first and grouped by day, filtered by direction or failure and searched by
// name, code or address; each entry's row and menu connect again, copy the
// target, add the device to the book, block or unblock its controller and
// delete it; the page clears the history and exports what it shows as CSV.
//
// UI thread only. The stores are the program's own unless a test hands in
// others.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/pages/HistoryEntry.h"
#include "app/shell/ShellPickers.h"
#include "core/api/AccountClient.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

class ActionButton;
class ChipGroup;
class DeviceBook;
class EmptyState;
class HistoryList;
class IconTool;
class LockStrip;
class TextField;
class TrustStore;

struct HistoryStores {
  SessionHistory* history = nullptr;  // null: SessionHistory::instance()
  TrustStore* trust = nullptr;        // null: TrustStore::instance()
  DeviceBook* book = nullptr;         // null: DeviceBook::instance()
};

class HistoryPage : public Page {
 public:
  explicit HistoryPage(HistoryStores stores = {});
  ~HistoryPage() override;

  bool OnKeyDown(const ui::KeyEvent& e) override;
  void RevealRect(const ui::Rect& windowRect) override;

  // Reads the stores again (forgetting "show all" while hidden) and applies the view.
  void reload();
  // Rebuilds the shown entries, the rows, the counters and the empty state.
  void applyView();
  void setAccountDevices(std::vector<AccountDevice> devices, bool known);
  std::vector<ui::MenuItem> menuFor(const HistoryEntry& entry);

  void connectAgain(const HistoryEntry& entry);
  void copyTarget(const HistoryEntry& entry);
  // These reload the list, which replaces the entry a caller may have taken
  // from it: each works on its own copy.
  void addToMyDevices(HistoryEntry entry);
  void askBlock(const HistoryEntry& entry);
  void setBlocked(HistoryEntry entry, bool block);
  void deleteEntry(HistoryEntry entry);
  void clearAll();
  void clearConfirmed();
  void exportCsv();
  void clearSearch();

  std::function<void(const std::string& target)> onConnect;
  std::function<void()> onUnlock;
  DeviceActions deviceActions;
  std::function<void()> onDevicesChanged;
  std::function<void()> onHistoryChanged;
  // Makes the folder prompt's dialog; tests answer it themselves.
  FileDialogFactory folderDialog = create_file_open_dialog;

  bool readOnly = false;
  bool showAll = false;
  std::vector<HistoryEntry> all;
  std::vector<HistoryEntry> shown;
  std::vector<AccountDevice> accountDevices;
  bool accountDevicesKnown = false;

  LockStrip* lockStrip = nullptr;
  TextView* countView = nullptr;
  ActionButton* exportButton = nullptr;
  ActionButton* clearButton = nullptr;
  ui::Widget* tools = nullptr;
  TextField* search = nullptr;
  IconTool* clearTool = nullptr;
  ChipGroup* chips = nullptr;
  HistoryList* list = nullptr;
  ui::Widget* moreBox = nullptr;
  ActionButton* moreButton = nullptr;
  EmptyState* empty = nullptr;

 private:
  void buildTools(ui::Widget* parent);
  std::wstring searchText() const;
  // Empties the search, selects "全部" and forgets the current row.
  void resetView();
  std::vector<std::wstring> namesInUse(const std::string& code);

  SessionHistory& history_;
  TrustStore& trust_;
  DeviceBook& book_;
  UiPoster poster_;  // last: its alive flag goes first
};

}  // namespace kelvaron
