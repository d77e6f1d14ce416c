// Send and fetch of the file-transfer window: when each button may act and
// what it says, what goes where, and the question asked when names exist.
#include <memory>

#include "app/kit/Buttons.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/TransferNames.h"
#include "core/base/Log.h"
#include "core/base/Paths.h"
#include "core/base/Text.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Menu.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// A count of 0 gives the bare label; with 3, 发送 becomes "发送 3 项". An unchanged text returns early,
// so repeated updates cost no new layout, while a changed one alters the width and needs it.
void setCountLabel(ActionButton* button, const std::wstring& label, size_t count) {
  const std::wstring text = count == 0 ? label : format_text(L"%1 %2 项", {label, std::to_wstring(count)});
  if (button->text == text) return;
  button->text = text;
  button->MarkLayoutDirty();
}

namespace {

// A missing hook answers with the caller's default. The hook is copied first because the call may
// lead to bind or unbind, which replace handlers and would destroy the function while it runs.
bool yes(const std::function<bool()>& hook, bool whenEmpty) {
  if (!hook) return whenEmpty;
  auto copy = hook;
  return copy();
}

// Focus is given up while the button is still enabled, so a disabled button does not keep the
// keyboard. The size stays the same, so a repaint is enough.
void setEnabled(ActionButton* b, bool on) {
  if (b->enabled == on) return;
  if (!on) b->ReleaseFocusWithin();
  b->enabled = on;
  b->Invalidate();
}

}  // namespace

// Derives both buttons, their labels and tooltips, and the panes' own actions from the current
// selection and session. It stores no state of its own, so it can be called again after any
// change.
void FileTransferWindow::updateActions() {
  if (!local || !remote) return;
  const bool connected = bound && yes(handlers.isConnected, true);
  const bool peerPulls = connected && yes(handlers.canPull, true);
  // Files go into the folder open on the right only if the session browses the remote side and may
  // pull. Otherwise they go to the peer's desktop, and an empty remote path does not block
  // sending.
  const bool toFolder = connected && handlers.browsesRemote && yes(handlers.canPull, true);
  const bool destinationReady = !toFolder || !remote->path.empty();
  const size_t localCount = local->selectedPaths().size();
  const size_t remoteCount = remote->selectedPaths().size();
  const bool localFolderOpen = !local->path.empty();

  // Unlike the other hooks, a missing canEditRemote counts as no, so rename and delete need an
  // explicit yes.
  const bool editable = connected && peerPulls && yes(handlers.canEditRemote, false);
  if (remote->modifiable != editable || remote->renameTool->visible != editable) remote->setModifiable(editable);
  const bool sendOn = connected && localCount > 0 && destinationReady;
  const bool fetchOn = connected && peerPulls && remoteCount > 0 && localFolderOpen;
  setEnabled(sendButton, sendOn);
  setEnabled(fetchButton, fetchOn);
  setCountLabel(sendButton, L"发送", localCount);
  setCountLabel(fetchButton, L"取回", remoteCount);
  // Must follow setCountLabel, because the pane's action copies the button's finished text, count
  // included.
  local->setAction(sendButton->text, sendOn);
  remote->setAction(fetchButton->text, fetchOn);

  // The tests run in order and the first failing condition is named: without a connection and with
  // nothing selected, the tooltip speaks of the connection.
  if (!connected) {
    sendButton->tooltip = L"连接后可用";
  } else if (localCount == 0) {
    sendButton->tooltip = L"请选择文件";
  } else if (!destinationReady) {
    sendButton->tooltip = L"请先打开目标文件夹";
  } else {
    sendButton->tooltip = toFolder ? L"发送到右侧当前文件夹" : L"发送到对方桌面";
  }
  if (!connected) {
    fetchButton->tooltip = L"连接后可用";
  } else if (!peerPulls) {
    fetchButton->tooltip = L"对方版本过低，不支持取回";
  } else if (remoteCount == 0) {
    fetchButton->tooltip = L"请选择文件";
  } else if (!localFolderOpen) {
    fetchButton->tooltip = L"请先打开目标文件夹";
  } else {
    fetchButton->tooltip = L"取回到左侧当前文件夹";
  }
}

// Conditions are tested again here because the button shows the state of the last updateActions,
// and the connection may have dropped since.
void FileTransferWindow::sendLocalToRemote() {
  if (!bound || !handlers.sendFiles) return;
  const std::vector<std::wstring> paths = local->selectedPaths();
  if (paths.empty()) return;
  if (!yes(handlers.isConnected, true)) {
    toast(theme::Warning, L"连接已断开，请重连后重试");
    updateActions();
    return;
  }
  const bool required = handlers.browsesRemote && yes(handlers.canPull, true);
  const std::wstring folder = required ? remote->path : std::wstring();
  if (required && folder.empty()) {
    toast(theme::Info, L"请先选择接收文件夹");
    return;
  }
  // Stays 0 for a desktop send or a session without a same-name policy. Otherwise names are
  // compared with the remote listing: three paths of which two are listed there give 2.
  int existing = 0;
  if (required && yes(handlers.hasSameNamePolicy, false)) {
    for (const std::wstring& p : paths) {
      if (remote->hasEntry(finalComponent(p))) ++existing;
    }
  }
  // bind and unbind both raise bindingSerial. An answer given in the menu after a switch no longer
  // matches and is dropped, so the files cannot go to another session.
  const uint64_t serial = bindingSerial;
  askConflict(sendButton, existing, [this, paths, folder, serial](uint32_t policy) {
    if (bindingSerial != serial || !bound || !handlers.sendFiles) return;
    auto send = handlers.sendFiles;
    send(paths, folder, policy);
    local->clearSelection();
  });
}

// Mirrors sendLocalToRemote, but a target folder is always needed and pullFile is called once per
// item, each time with the same policy.
void FileTransferWindow::pullRemoteToLocal() {
  if (!bound || !handlers.pullFile) return;
  const std::vector<std::wstring> items = remote->selectedPaths();
  const std::wstring folder = local->path;
  if (items.empty()) return;
  if (!yes(handlers.isConnected, true)) {
    toast(theme::Warning, L"连接已断开，请重连后重试");
    updateActions();
    return;
  }
  if (folder.empty()) {
    toast(theme::Info, L"请先选择接收文件夹");
    return;
  }
  // Windows runs what lies in a startup folder at sign-in, so a fetched file would start by
  // itself.
  if (refuse_startup_folder(folder)) {
    LOG_WARN("transfer: pull into a startup folder refused");
    toast(theme::Warning, L"出于安全考虑，不能直接取回到「启动」文件夹");
    return;
  }
  int existing = 0;
  for (const std::wstring& item : items) {
    if (local->hasEntry(finalComponent(item))) ++existing;
  }
  const uint64_t serial = bindingSerial;
  askConflict(fetchButton, existing, [this, items, folder, serial](uint32_t policy) {
    if (bindingSerial != serial || !bound || !handlers.pullFile) return;
    auto pull = handlers.pullFile;
    for (const std::wstring& item : items) pull(item, folder, policy);
    remote->clearSelection();
  });
}

// A sameNamePolicy of 0 or more, or no clash, runs proceed before returning. Otherwise proceed
// waits for a menu choice and does not run if none is made.
void FileTransferWindow::askConflict(ActionButton* anchor, int existing, std::function<void(uint32_t)> proceed) {
  if (sameNamePolicy >= 0) {
    proceed(static_cast<uint32_t>(sameNamePolicy));
    return;
  }
  if (existing <= 0 || !host) {
    proceed(SameNamePolicy::KeepBoth);
    return;
  }
  // The three entries share one function, so whichever is chosen first uses it up for the others
  // too.
  auto shared = std::make_shared<std::function<void(uint32_t)>>(std::move(proceed));
  const auto choose = [shared](uint32_t policy) {
    return [shared, policy] {
      if (!*shared) return;
      // Emptied before the run, and set to null explicitly because a moved-from std::function has
      // an unspecified state.
      auto run = std::move(*shared);
      *shared = nullptr;
      run(policy);
    };
  };
  std::vector<ui::MenuItem> items;
  ui::MenuItem heading(format_text(L"%1 个文件已存在：", {std::to_wstring(existing)}), false, nullptr);
  // Disabled, so the heading is shown as text and cannot be picked as an answer.
  heading.enabled = false;
  items.push_back(std::move(heading));
  items.emplace_back(L"覆盖", false, choose(SameNamePolicy::Overwrite));
  items.emplace_back(L"跳过", false, choose(SameNamePolicy::Skip));
  items.emplace_back(L"保留两者", false, choose(SameNamePolicy::KeepBoth));
  host->ShowMenuBelow(std::move(items), anchor->AbsoluteRect(), anchor, false);
}

}  // namespace kelvaron
