/*
 * Builds the file-transfer window and connects its two panes and task list to the hooks of one
 * bound session, while unfinished tasks of other sessions stay listed. User actions run through
 * the lambdas set in wire to a hook in handlers; remote listings and task rows come back through
 * onRemoteFolderGone and setRows, whereas local folders are read on the spot. bind and unbind swap
 * the session and raise bindingSerial, which outdates questions still open. Open has to succeed
 * before the panes can be used.
 */
#include "app/transfer/FileTransferWindow.h"

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TitleBar.h"
#include "app/shell/Prefs.h"
#include "app/shell/ProgramIcon.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/TransferList.h"
#include "core/base/LocalFs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kTransferWidthDip = 1010;
constexpr int kTransferHeightDip = 660;
constexpr wchar_t kNotConnected[] = L"未连接";

// Runs a copy, so a hook that causes bind or unbind does not destroy itself during the call. An
// empty std::function would throw here, so callers test the hook first.
template <typename F, typename... A>
auto call(const F& hook, A&&... args) {
  auto copy = hook;
  return copy(std::forward<A>(args)...);
}

}  // namespace

FileTransferWindow::FileTransferWindow() = default;

// DestroyWindow sends messages before it returns. The hooks are emptied first, so nothing those
// messages trigger can call out through them.
FileTransferWindow::~FileTransferWindow() {
  notify = nullptr;
  handlers = Handlers{};
  others.clear();
  // The base's destructor would destroy the window after this part is gone.
  if (hwnd) DestroyWindow(hwnd);
}

bool FileTransferWindow::Open() {
  ui::WindowOptions o;
  o.className = kTransferWindowClass;
  o.title = with_product_name(L"%1 · 文件传输");
  o.width = kTransferWidthDip;
  o.height = kTransferHeightDip;
  o.minWidth = 760;
  o.minHeight = 520;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  // The panes used below are made in CreateContent, so nothing after this line may run if creation
  // failed.
  if (!Create(o)) return false;
  showHidden = pref_get_bool(kPrefShowHidden, false);
  local->setShowHidden(showHidden);
  remote->setShowHidden(showHidden);
  std::wstring stored;
  localFolder = pref_get(kPrefLocalDir, &stored) ? stored : std::wstring();
  // Remembers that this is the first try at the stored folder, so that showLocalFolder can fall
  // back to the root if it cannot be listed.
  localStartPending = local->startAt(localFolder);
  showLocalFolder(local->path);
  remote->showDisconnected();
  updateBrowseSwitch();
  updateActions();
  return true;
}

std::unique_ptr<ui::Widget> FileTransferWindow::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  titleBar = root->Add(std::make_unique<TitleBar>(static_cast<Icon>(38), L"文件传输", TitleBar::AllButtons));
  if (titleBar->closeTool) titleBar->closeTool->tooltip = L"关闭（传输继续进行）";
  titleBar->onMinimize = [this] { ShowWindow(hwnd, SW_MINIMIZE); };
  titleBar->onMaximize = [this] { ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE); };
  titleBar->onClose = [this] { OnCloseRequested(); };
  captionWidgets.push_back(titleBar);

  Box* body = makeBox(root.get(), Box::Vertical, 12, Box::Stretch);
  body->padding = {12, 0, 12, 12};
  body->flex = 1;
  Box* paneRow = makeBox(body, Box::Horizontal, 12, Box::Stretch);
  paneRow->flex = 5;
  local = addFilePane(paneRow, L"本机", 0);
  Box* middle = makeBox(paneRow, Box::Vertical, 10, Box::Center);
  // This spacer and its twin below the buttons have equal flex, which keeps the buttons in the
  // middle of the column.
  addSpacer(middle, 0, 0)->flex = 1;
  sendButton = middle->Add(std::make_unique<ActionButton>(L"发送", ActionButton::Primary, kNoIcon, static_cast<Icon>(6)));
  fetchButton = middle->Add(std::make_unique<ActionButton>(L"取回", ActionButton::Primary, static_cast<Icon>(4), kNoIcon));
  for (ActionButton* b : {sendButton, fetchButton}) {
    b->maxWidth = 116;
    b->height = 34;
  }
  addSpacer(middle, 0, 0)->flex = 1;
  remote = addFilePane(paneRow, L"对方", 3);
  tasks = body->Add(std::make_unique<TransferList>());
  tasks->flex = 2;

  local->setTitle(localCaption);
  remote->setTitle(kNotConnected);
  local->emptyHint = L"取回的文件将保存到此处";
  remote->emptyHint = L"发送的文件将保存到此处";
  local->extras->visible = true;
  browseSwitch = local->extras->Add(std::make_unique<ui::Switch>(L"允许对方浏览", false));
  // Comes last because wire sets callbacks on the widgets without testing for null.
  wire();
  return root;
}

// Callbacks that need the session test bound and the hook at the time of the call, so they are set
// once and stay valid across bind and unbind.
void FileTransferWindow::wire() {
  // Only switching on is refused for the controller; its input may still switch browsing off.
  browseSwitch->onChanged = [this](bool on) {
    // Letting the other side read this computer's files is the local
    // user's decision: the controller's injected input cannot make it.
    if (on && lastInputFromController) {
      LOG_WARN("transfer: the controller's input cannot let it browse this computer");
      toast(theme::Warning, L"允许对方浏览需由本机用户操作");
    } else if (bound && handlers.setPeerMayBrowse) {
      call(handlers.setPeerMayBrowse, on);
      toast(on ? theme::Warning : theme::Info, on ? L"已允许对方浏览本机文件" : L"已禁止对方浏览");
    }
    // Reads the real state back, so a refused click makes the switch return to its former
    // position.
    updateBrowseSwitch();
  };
  local->onNavigate = [this](const std::wstring& folder) { showLocalFolder(folder); };
  local->onNewFolder = [this](const std::wstring& path) {
    bool made = false;
    {
      // Creation is not tried unless ok() holds, and that counts as a failure. The scope ends
      // before the pane is listed again, since showLocalFolder opens its own.
      const AsConsoleUser as_user(asUser);
      made = as_user.ok() && create_folder(path);
    }
    if (made) {
      showLocalFolder(local->path);
    } else {
      toast(theme::Danger, format_text(L"新建文件夹失败：%1", {path}));
    }
  };
  remote->onNavigate = [this](const std::wstring& folder) {
    if (!bound || !handlers.listRemote) return;
    // Set before the request: a listing that arrives during the call would otherwise be covered by
    // a loading state set after it.
    remote->setLoading(true);
    call(handlers.listRemote, folder);
  };
  remote->onNewFolder = [this](const std::wstring& path) {
    if (bound && handlers.makeRemoteFolder) call(handlers.makeRemoteFolder, path);
  };
  // Shared by both panes, so the two never differ in this setting. Open reads the saved value
  // back.
  const auto hiddenToggled = [this](bool on) {
    showHidden = on;
    local->setShowHidden(on);
    remote->setShowHidden(on);
    pref_set_bool(kPrefShowHidden, on);
  };
  local->onShowHiddenToggled = hiddenToggled;
  remote->onShowHiddenToggled = hiddenToggled;
  remote->onRename = [this](const std::wstring& path, const std::wstring& name) {
    if (bound && handlers.renameRemote) call(handlers.renameRemote, path, name);
  };
  remote->onDelete = [this](const std::vector<std::wstring>& paths) {
    if (!bound || !handlers.deleteRemote) return;
    for (const std::wstring& path : paths) call(handlers.deleteRemote, path);
  };
  local->onChanged = [this] { updateActions(); };
  remote->onChanged = [this] { updateActions(); };
  sendButton->onClick = [this] { sendLocalToRemote(); };
  local->onAction = [this] { sendLocalToRemote(); };
  fetchButton->onClick = [this] { pullRemoteToLocal(); };
  remote->onAction = [this] { pullRemoteToLocal(); };
  // The task is found by owner first and then by id, so an id is only ever passed to the session
  // that listed it.
  tasks->onCancel = [this](const void* o, uint64_t id) {
    if (o == owner && bound) {
      if (handlers.cancelTask) call(handlers.cancelTask, id);
      return;
    }
    for (const OtherSessionTasks& e : others) {
      if (e.owner != o || !e.cancelTask) continue;
      call(e.cancelTask, id);
      LOG_INFO("transfer: cancel a task of another session");
      // Leaves the loop at once, because the hook may have changed others and made the iteration
      // invalid.
      return;
    }
  };
  // Follows the same routing as onCancel; pause is false when the task is to resume.
  tasks->onPause = [this](const void* o, uint64_t id, bool pause) {
    if (o == owner && bound) {
      if (handlers.pauseTask) call(handlers.pauseTask, id, pause);
      return;
    }
    for (const OtherSessionTasks& e : others) {
      if (e.owner != o || !e.pauseTask) continue;
      call(e.pauseTask, id, pause);
      LOG_INFO("transfer: %s a task of another session", pause ? "pause" : "resume");
      return;
    }
  };
  // Reaches only the bound session. Tasks listed for other sessions have to be paused one by one.
  tasks->onPauseAll = [this](bool pause) {
    if (bound && handlers.pauseAll) call(handlers.pauseAll, pause);
  };
  tasks->onCancelAll = [this] {
    if (bound && handlers.cancelAll) call(handlers.cancelAll);
  };
  // A bound session clears its own rows. Without one, the rows are mere leftovers and are dropped
  // here, while unfinished tasks of other sessions stay listed.
  tasks->onClearFinished = [this] {
    if (bound) {
      if (handlers.clearFinished) call(handlers.clearFinished);
      return;
    }
    rows.clear();
    rebuildTasks();
  };
}

bool FileTransferWindow::HandleMessage(UINT message, WPARAM, LPARAM, LRESULT&) {
  // The range starts just after WM_MOUSEMOVE, so clicks, wheel and keys update the flag but plain
  // pointer movement does not. The browse switch relies on the flag describing the input that
  // toggled it.
  if ((message >= WM_LBUTTONDOWN && message <= WM_MOUSEHWHEEL) || message == WM_KEYDOWN || message == WM_KEYUP ||
      message == WM_SYSKEYDOWN || message == WM_SYSKEYUP || message == WM_CHAR) {
    lastInputFromController = is_controller_input(inputState, message);
  }
  // Asks the window itself, so the caption button is also right when Windows maximized it, for
  // example by a keyboard shortcut.
  if (message == WM_SIZE && titleBar) titleBar->setMaximized(IsZoomed(hwnd) != FALSE);
  return false;
}

// Only hides the window: the binding and its tasks live on, and visibleNow then sends later
// notices through notify.
void FileTransferWindow::OnCloseRequested() {
  if (host) host->CloseAllLayers();
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
}

ui::Color FileTransferWindow::BackgroundColor() const {
  theme::current();
  return theme::palette.windowBackground;
}

// A minimized window still counts as visible here, because IsWindowVisible only looks at the show
// state.
bool FileTransferWindow::visibleNow() const { return hwnd && IsWindowVisible(hwnd); }

void FileTransferWindow::toast(int tone, const std::wstring& text) {
  if (host) host->ShowToast(tone, text, false);
}

// Without a binding the rows are passed with a null owner, so they no longer point at a session,
// but they keep the last peer's name.
void FileTransferWindow::rebuildTasks() {
  tasks->setTasks(bound ? owner : nullptr, peerName, rows, OtherSessionTasks::unfinished(others));
}

// Switches the window to another session. The old session's rows and hooks must be put into others
// before owner, rows and handlers are overwritten below.
void FileTransferWindow::bind(const Handlers& record, const std::wstring& deviceName) {
  // Read before bound is set, so the switch note appears only when a visible window really changes
  // from one session to another.
  const bool wasShown = bound && visibleNow();
  // An ended session is not kept, as nobody would answer its hooks, and binding the same owner
  // again is no switch.
  if (bound && !boundEnded && owner && owner != record.owner) {
    OtherSessionTasks::upsert(others, owner, peerName, rows, handlers.pauseTask, handlers.cancelTask);
  }
  // The new session's tasks now come from its own rows; leaving its old entry would list them
  // twice.
  OtherSessionTasks::remove(others, record.owner);
  owner = record.owner;
  peerName = record.peerName.empty() ? deviceName : record.peerName;
  boundEnded = false;
  handlers = record;
  bound = true;
  ++bindingSerial;
  setPeerName(deviceName);
  const std::vector<OtherSessionTasks> pending = OtherSessionTasks::unfinished(others);
  if (wasShown) {
    if (!pending.empty()) {
      LOG_INFO("transfer window: switched, %d unfinished transfer(s) of %zu other session(s) stay listed",
               static_cast<int>(countUnfinishedFiles(pending)), pending.size());
    }
    toast(theme::Info, targetSwitchNote(deviceName, pending));
  }
  remote->emptyHint = handlers.browsesRemote ? L"发送的文件将保存到此处" : L"文件将发送到对方桌面";
  remote->refusedHint = handlers.browsesRemote ? L"对方未授予文件传输权限" : L"对方未允许浏览，文件将发送到对方桌面";
  remote->resetToRoot();
  remoteFolder = handlers.savedRemoteFolder ? call(handlers.savedRemoteFolder) : std::wstring();
  // Has to be set before navigate below, since the listing may come back during that call and
  // onRemoteFolderGone reads the flag.
  remoteStartPending = remote->startAt(remoteFolder);
  if (remoteStartPending) LOG_INFO("transfer: remote pane starts where it was left for this device");
  rows = handlers.taskRows ? call(handlers.taskRows) : std::vector<TransferRow>();
  tasks->setTasks(owner, peerName, rows, pending);
  updateBrowseSwitch();
  // A session without a canPull hook counts as browsable, as in updateActions.
  if (!handlers.canPull || call(handlers.canPull)) {
    remote->setBrowsable(true);
    remote->navigate(remote->path);
  } else {
    remote->setBrowsable(false);
  }
  updateActions();
}

// Takes the session away but keeps its rows on view as a record, with the hooks gone.
void FileTransferWindow::unbind() {
  bound = false;
  handlers = Handlers{};
  owner = nullptr;
  ++bindingSerial;
  // No session will report on these rows any more, so open ones are closed here. Of one finished
  // and one running row, the first stays as it is and the second becomes cancelled with rate 0.
  for (TransferRow& r : rows) {
    if (!transfer_final(r.state)) {
      r.state = kTransferCancelled;
      r.code = 0;
      r.rate = 0;
    }
  }
  tasks->setTasks(nullptr, peerName, rows, OtherSessionTasks::unfinished(others));
  remoteStartPending = false;
  remoteFolder.clear();
  remote->setTitle(kNotConnected);
  remote->resetToRoot();
  remote->showDisconnected();
  updateBrowseSwitch();
  updateActions();
}

// The bound session's rows stay on screen; boundEnded merely stops a later bind from moving them
// into others. Dropping the announced entry lets a new session at the same address start afresh.
void FileTransferWindow::forgetSession(const void* o) {
  announced.erase(o);
  if (bound && o == owner) {
    boundEnded = true;
    return;
  }
  if (OtherSessionTasks::remove(others, o)) rebuildTasks();
}

// Compares the new rows with the old ones to find tasks that have just finished, so rows may only
// be replaced after the loop.
void FileTransferWindow::syncTasks(const std::vector<TransferRow>& newRows) {
  // A task that has just finished changed the folder it went into: the pane
  // showing that side is listed again.
  bool fetched = false;
  bool sent = false;
  for (const TransferRow& r : newRows) {
    if (r.state != kTransferDone) continue;
    // A task is new if no old row with its id was done. With 1 running and 2 done before, and both
    // done now, only 1 counts; if it is outgoing, just the remote pane is listed again.
    bool wasDone = false;
    for (const TransferRow& k : rows) {
      if (k.id == r.id && k.state == kTransferDone) wasDone = true;
    }
    if (wasDone) continue;
    (r.outgoing ? sent : fetched) = true;
  }
  rows = newRows;
  rebuildTasks();
  if (fetched && visibleNow()) showLocalFolder(local->path);
  if (sent && visibleNow()) showRemoteFolder();
  noticeFallback(owner, newRows);
}

// Entry point for task updates of any session. For the bound one, pause and cancel are ignored
// because handlers already holds its hooks.
void FileTransferWindow::setRows(const void* o, const std::wstring& name, const std::vector<TransferRow>& newRows,
                                 std::function<void(uint64_t, bool)> pause, std::function<void(uint64_t)> cancel) {
  if (bound && o == owner) {
    syncTasks(newRows);
    return;
  }
  OtherSessionTasks::upsert(others, o, name, newRows, std::move(pause), std::move(cancel));
  rebuildTasks();
  noticeFallback(o, newRows);
}

void FileTransferWindow::noticeFallback(const void* o, const std::vector<TransferRow>& newRows) {
  // announced keeps a separate record for each session, created on first use, which the note is
  // worked out against. An empty note means there is nothing to tell.
  const std::wstring note = savedElsewhereNote(newRows, &announced[o]);
  if (note.empty()) return;
  LOG_INFO("transfer: received files went to the fallback folder");
  if (visibleNow()) {
    toast(theme::Warning, note);
  } else if (notify) {
    call(notify, note);
  }
}

// Changes only the pane's title; the task list goes on using peerName.
void FileTransferWindow::setPeerName(const std::wstring& name) {
  const std::wstring shown = name.empty() ? std::wstring(L"对方") : name;
  remote->setTitle(shown);
}

// Asks canPull again each time, as the answer may have changed since bind, and then lists the
// current path once more.
void FileTransferWindow::showRemoteFolder() {
  if (!bound) return;
  if (handlers.canPull && !call(handlers.canPull)) {
    remote->setBrowsable(false);
    return;
  }
  remote->setBrowsable(true);
  remote->navigate(remote->path);
}

// Takes successful listings as well as failed ones. One for a folder other than the current one
// goes straight to the pane and leaves the remembered folder alone.
void FileTransferWindow::onRemoteFolderGone(const FsListing& listing) {
  if (listing.path == remote->path) {
    const bool pending = remoteStartPending;
    // Cleared before the fallback, so it happens once: if the remembered folder fails, the root is
    // asked for, and if that fails too, the pane shows the failure.
    remoteStartPending = false;
    if (pending && !listing.ok) {
      LOG_INFO("transfer: the remembered remote folder is gone, back to the root");
      remoteFolder.clear();
      remote->resetToRoot();
      showRemoteFolder();
      return;
    }
    if (!listing.ok) {
      remote->showListing(listing);
      return;
    }
    // Saved only after a successful listing and only when the folder differs, so refreshing the
    // same folder writes nothing.
    if (handlers.saveRemoteFolder && listing.path != remoteFolder) {
      remoteFolder = listing.path;
      call(handlers.saveRemoteFolder, remoteFolder);
    }
  }
  remote->showListing(listing);
}

// Lists the folder again on success and on failure alike; only a failure adds the message.
void FileTransferWindow::onNewFolderFailed(uint32_t, bool ok) {
  if (!ok) toast(theme::Danger, L"在对方电脑上新建文件夹失败");
  showRemoteFolder();
}

// Reads the folder at once on the UI thread and shows the result. If user access is not ok, the
// listing counts as failed without being tried.
void FileTransferWindow::showLocalFolder(const std::wstring& folder) {
  FsListing listing;
  listing.path = folder;
  {
    const AsConsoleUser as_user(asUser);
    listing.ok = as_user.ok() && list_folder(folder, &listing.entries, &listing.truncated);
  }
  const bool pending = localStartPending;
  // Cleared before the nested call below, so that call cannot fall back again and the nesting ends
  // at one level.
  localStartPending = false;
  if (pending && !listing.ok) {
    LOG_INFO("transfer: the remembered local folder is gone, back to the root");
    // Cleared in memory only. The root then equals localFolder and is not saved, so the stored
    // folder is tried again at the next Open unless another one is opened first.
    localFolder.clear();
    local->resetToRoot();
    showLocalFolder(std::wstring());
    return;
  }
  local->showListing(listing);
  // Remembers a folder only if it was listed and is still the one the pane shows. With systemHost
  // set, nothing is stored.
  if (listing.ok && local->path == folder && localFolder != folder && !systemHost) {
    localFolder = folder;
    pref_set_text(kPrefLocalDir, folder);
  }
}

// Shows what the session reports, not what was clicked. Without setPeerMayBrowse the switch is
// disabled but can still stand at on, when peerMayBrowse says so.
void FileTransferWindow::updateBrowseSwitch() {
  if (!browseSwitch) return;
  const bool enabled = bound && static_cast<bool>(handlers.setPeerMayBrowse);
  const bool on = bound && handlers.peerMayBrowse && call(handlers.peerMayBrowse);
  if (browseSwitch->on != on) browseSwitch->SetOn(on, false);
  if (browseSwitch->enabled != enabled) {
    if (!enabled) browseSwitch->ReleaseFocusWithin();
    browseSwitch->enabled = enabled;
    browseSwitch->Invalidate();
  }
  if (!bound) {
    browseSwitch->tooltip = L"允许对方浏览本机文件（连接后可用）";
  } else if (enabled) {
    browseSwitch->tooltip = on ? L"对方可浏览和下载本机文件" : L"允许对方浏览和下载本机文件";
  } else {
    browseSwitch->tooltip = L"被控期间对方可浏览本机文件";
  }
}

}  // namespace kelvaron
