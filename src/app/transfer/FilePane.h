// One file list of the file-transfer window: the left pane shows this
// computer, the right one the other side of the bound session. The pane
// knows nothing of sessions or file systems: it shows a folder, keeps a back
// history, checks typed paths, sorts, hides hidden items, asks for new
// folder names, renames and deletions, and hands every request to its owner
// through the callbacks. Listings come back through showListing, at once
// (the local pane) or later (the remote pane, with a loading state and an
// 8 s time-out).
//
// UI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "core/signal/UiTimer.h"
#include "engine/fs/FsRemote.h"

namespace ui {
class ProgressBar;
class Tag;
struct ContextMenuEvent;
}  // namespace ui

namespace kelvaron {

class IconTool;
class PathBar;
class RowTable;
class TextView;

constexpr size_t kMaxPaneHistory = 64;
constexpr uint32_t kListTimeoutMs = 8000;
constexpr uint32_t kLoadRevealMs = 200;
constexpr int64_t kLastValidModified = 253402300799;  // 9999-12-31 23:59:59 UTC
constexpr wchar_t kBadPathToast[] = L"路径无效：只能浏览本地绝对路径（如 C:\\Users）";

class FilePane : public Panel {
 public:
  FilePane(const std::wstring& tagText, int tone);
  ~FilePane() override;

  bool navigate(const std::wstring& folder);
  bool startAt(const std::wstring& folder);
  void showListing(const FsListing& listing);
  void setLoading(bool on);
  void setShowHidden(bool on);
  void setBrowsable(bool on);
  void showDisconnected();
  void resetToRoot();
  void clearSelection();
  void updateTools();
  void setTitle(const std::wstring& text);
  bool hasEntry(const std::wstring& name) const;
  std::vector<std::wstring> selectedPaths() const;
  // Shows or hides the rename and delete tools (the owner does, with modifiable).
  void setModifiable(bool on);
  void setAction(const std::wstring& label, bool enabled);
  // The listing on display belongs to the current folder and was ok.
  bool listingCurrent() const { return listing.path == path && listing.ok; }

  std::function<void(const std::wstring& folder)> onNavigate;
  std::function<void(const std::wstring& path)> onNewFolder;
  std::function<void()> onChanged;
  std::function<void()> onAction;
  std::function<void(bool show)> onShowHiddenToggled;
  std::function<void(const std::wstring& path, const std::wstring& newName)> onRename;
  std::function<void(const std::vector<std::wstring>& paths)> onDelete;

  std::wstring path;
  std::deque<std::wstring> history;
  std::vector<bool> rowIsFolder;
  bool loading = false;
  bool browsable = true;
  bool refocusAfterLoad = false;
  int sortColumn = 0;
  bool sortDescending = false;
  bool showHidden = false;
  bool modifiable = false;
  bool actionEnabled = false;
  std::wstring actionLabel;
  FsListing listing;
  std::wstring emptyHint;
  std::wstring refusedHint;
  uint64_t serial = 0;

  TextView* title = nullptr;
  Box* extras = nullptr;
  IconTool* backTool = nullptr;
  IconTool* upTool = nullptr;
  IconTool* refreshTool = nullptr;
  IconTool* newFolderTool = nullptr;
  IconTool* eyeTool = nullptr;
  IconTool* renameTool = nullptr;
  IconTool* deleteTool = nullptr;
  PathBar* pathBar = nullptr;
  ui::Widget* loadSlot = nullptr;
  ui::ProgressBar* loadBar = nullptr;
  RowTable* list = nullptr;
  TextView* footer = nullptr;

  // The menu entries a row's context menu would show now (for tests and the
  // automation log).
  std::vector<std::wstring> menuLabels(int row) const;

 private:
  void newFolder();
  void renameChecked();
  void deleteChecked();
  void showMenu(int row, const ui::ContextMenuEvent& e);
  void rebuildRows();
  void onListTimeout();
  void goBack();
  void headerClicked(int column);
  void activateRow(int row);
  void clearListing();
  void setFooter(const std::wstring& text);
  void focusList();
  void changed();

  UiTimer listTimer_;
  UiTimer revealTimer_;
};

// The file-transfer window's panes: one made with its tag and tone as a child
// of the container, with weight 1.
FilePane* addFilePane(ui::Widget* parent, const std::wstring& tagText, int tone);

}  // namespace kelvaron
