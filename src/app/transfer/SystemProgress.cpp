/*
 * Follows transfers of one direction as a batch and mirrors them in the shell's progress dialog.
 * The owner feeds snapshots of the task rows to open, which adds new ids, sums them with
 * batch_summary, updates the dialog and ends the batch once nothing in it is left to run. In
 * between, a timer runs poll, which carries the dialog's pause and cancel buttons back to the
 * owner. Both work on the same batch and dialog, and both clear them before calling onDone or
 * onCancel.
 */
#include "app/transfer/SystemProgress.h"

#include <shlguid.h>

#include <algorithm>

#include "app/shell/AppClock.h"
#include "app/transfer/TransferNames.h"
#include "core/base/Log.h"

namespace kelvaron {

using Microsoft::WRL::ComPtr;

void set_progress_icons(IOperationsProgressDialog* dialog);

namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The text before the last separator, a drive root keeping its separator;
// empty without a separator.
std::wstring parent_of(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos) return {};
  // For "C:\a.txt" the separator is at 2 and the result is "C:\"; for "C:\d\a.txt" it is at 4 and
  // the result is "C:\d".
  if (sep == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, sep);
}

void merge_folder(std::wstring* into, const std::wstring& value) {
  if (value.empty()) return;
  *into = into->empty() ? value : common_folder(*into, value);
}

}  // namespace

bool is_absolute_path(const std::wstring& p) {
  if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
      separator(p[2])) {
    return true;
  }
  return p.size() >= 2 && separator(p[0]) && separator(p[1]);
}

std::wstring common_folder(const std::wstring& a, const std::wstring& b) {
  const std::wstring common = commonFolder(a, b, true);
  return is_absolute_path(common) ? common : std::wstring();
}

// Sums the rows whose id is in the batch and works out the folders to display. The rows may hold
// other tasks too, and may lack some that the batch still names.
BatchSummary batch_summary(const std::vector<TransferRow>& rows, const std::set<uint64_t>& batch, bool upload) {
  BatchSummary s;
  size_t found = 0;
  std::wstring firstLocal;
  bool first = true;
  // The common folders start from the first non-empty value of each.
  for (const TransferRow& r : rows) {
    if (!batch.count(r.id)) continue;
    ++found;
    s.total += r.total;
    if (transfer_final(r.state)) {
      // A task that ended counts with its full size even when it failed, so the bar can reach its
      // end; okBytes keeps the bytes of the successful ones apart.
      s.done += r.total;
      ++s.finished;
      if (r.state == kTransferDone) {
        ++s.ok;
        s.okBytes += r.total;
      } else {
        s.someFailed = true;
      }
    } else {
      s.done += std::min(r.done, r.total);
    }
    if (s.current.empty() && r.state == kTransferRunning) s.current = upload ? r.source : r.target;
    std::wstring local;
    if (upload) {
      local = parent_of(r.source);
    } else if (r.state == kTransferWaiting) {
      // While a download waits, its target is taken as the folder itself; from then on up to
      // kTransferDone the target is a file path and its parent is used. Later states contribute no
      // local folder.
      local = r.target;
    } else if (r.state <= kTransferDone) {
      local = parent_of(r.target);
    }
    const std::wstring remote = upload ? r.target : is_absolute_path(r.source) ? parent_of(r.source) : std::wstring();
    if (remote.empty()) s.remoteMissing = true;
    if (first) {
      firstLocal = local;
      first = false;
    }
    merge_folder(&s.localFolder, local);
    merge_folder(&s.remoteFolder, remote);
  }
  // Batch ids without a row count as finished, otherwise the batch could never end. With 5 ids, 3
  // rows found and 1 of them final, finished is 1 + 2 = 3.
  s.finished += batch.size() - found;
  // Without a common folder, as with files from two drives, the first row's folder stands in for
  // the rest.
  if (s.localFolder.empty()) s.localFolder = firstLocal;
  return s;
}

ProgressDialogFactory real_progress_dialog_factory() {
  return [] {
    ComPtr<IOperationsProgressDialog> dialog;
    const HRESULT hr =
        CoCreateInstance(CLSID_ProgressDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.GetAddressOf()));
    if (FAILED(hr)) {
      LOG_INFO("transfer progress: the shell's progress dialog is not available (0x%08lx)", static_cast<unsigned long>(hr));
      dialog.Reset();
    }
    return dialog;
  };
}

SystemProgress::SystemProgress(bool isUpload) : upload(isUpload), factory(real_progress_dialog_factory()) {}

SystemProgress::~SystemProgress() {
  close();
  onPause = nullptr;
  onCancel = nullptr;
  onDone = nullptr;
}

std::vector<uint64_t> SystemProgress::batchIds() const { return {batch.begin(), batch.end()}; }

void SystemProgress::stopDialog() {
  if (!dialog) return;
  dialog->StopProgressDialog();
  dialog.Reset();
}

// Drops the batch without calling onDone or onCancel. lastId is kept, so a later open does not
// gather the same tasks again.
void SystemProgress::close() {
  timer_.stop();
  stopDialog();
  batch.clear();
}

void SystemProgress::open(const std::vector<TransferRow>& rows, HWND parent, const std::wstring& peerName) {
  if (systemAgent) return;
  // New ids are compared with the mark from before the loop, so the order of rows does not matter:
  // with a mark of 4, rows 7 and 5 are both new, although 7 has already raised lastId.
  const uint64_t seen = lastId;
  for (const TransferRow& r : rows) {
    if (r.id <= seen) continue;
    lastId = std::max(lastId, r.id);
    if (r.outgoing == upload) batch.insert(r.id);
  }
  if (batch.empty()) return;
  const BatchSummary s = batch_summary(rows, batch, upload);
  const bool running = s.finished < batch.size();
  // The dialog is an extra: if it cannot be made or started, the batch is still tracked and
  // reported by later calls, and each of them tries again while tasks are running.
  if (!dialog && running && !s.localFolder.empty() && factory) {
    ComPtr<IOperationsProgressDialog> made = factory();
    if (made && SUCCEEDED(made->StartProgressDialog(parent, OPPROGDLG_ENABLEPAUSE))) {
      made->SetOperation(upload ? SPACTION_UPLOADING : SPACTION_DOWNLOADING);
      made->SetMode(PDM_RUN);
      set_progress_icons(made.Get());
      dialog = made;
      lastStatus = PDOPS_RUNNING;
      lastLocations.clear();
      lastLocationsAt = 0;
      timer_.start(kProgressPollMs, [this] { poll(); });
    }
  }
  if (dialog) {
    // Progress points are units of 1024 bytes, so 5120 of 10240 bytes is 5 of 10. The minimum of 1
    // keeps a batch under 1024 bytes from having a total of zero.
    const uint64_t pointsTotal = std::max<uint64_t>(s.total / 1024, 1);
    const uint64_t pointsDone = std::min(s.done / 1024, pointsTotal);
    dialog->UpdateProgress(pointsDone, pointsTotal, s.done, s.total, s.finished, batch.size());
    std::wstring remoteText;
    if (!s.remoteFolder.empty() && !s.remoteMissing) {
      remoteText = s.remoteFolder;
    } else if (upload && s.remoteMissing) {
      remoteText = L"桌面";
    } else {
      remoteText = L"远程设备";
    }
    showLocations(s.localFolder, peerName.empty() ? L"远程设备" : peerName, remoteText, s.current);
  }
  if (running) return;
  LOG_INFO("transfer %s batch done: %d of %zu ok, %llu bytes%s", upload ? "upload" : "download", s.ok, batch.size(),
           static_cast<unsigned long long>(s.okBytes), s.someFailed ? ", some failed" : "");
  timer_.stop();
  stopDialog();
  // The batch is emptied before onDone runs, so a callback that calls open again starts a fresh
  // one; the values it receives come from the local summary.
  batch.clear();
  if (onDone) {
    auto done = onDone;
    done(s.ok, s.okBytes, s.someFailed, s.localFolder);
  }
}

void SystemProgress::showLocations(const std::wstring& localFolder, const std::wstring& peerName,
                                   const std::wstring& remoteText, const std::wstring& currentPath) {
  if (!dialog) return;
  const std::wstring key = localFolder + L"\n" + peerName + L"\n" + remoteText + L"\n" + currentPath;
  if (key == lastLocations) return;
  const int64_t now = app_now_ms();
  // Changes closer together than the gap are skipped: after an update at 1000 ms, one at 1200
  // waits and one at 1250 passes. Since lastLocations is left alone, a later call with the same
  // text still goes through. A time of 0 means nothing has been shown yet.
  if (lastLocationsAt != 0 && now - lastLocationsAt < kLocationsMinGapMs) return;
  if (localFolder.empty()) return;
  ComPtr<IShellItem> localItem;
  if (FAILED(SHCreateItemFromParsingName(localFolder.c_str(), nullptr, IID_PPV_ARGS(localItem.GetAddressOf())))) return;
  ComPtr<IShellItem> peer = make_peer_item(peerName, remoteText);
  ComPtr<IShellItem> current;
  // The current file is optional: if the shell cannot resolve it, the two ends are still shown,
  // whereas a missing local folder gives up the update.
  if (!currentPath.empty() &&
      FAILED(SHCreateItemFromParsingName(currentPath.c_str(), nullptr, IID_PPV_ARGS(current.GetAddressOf())))) {
    current.Reset();
  }
  if (upload) {
    dialog->UpdateLocations(localItem.Get(), peer.Get(), current.Get());
  } else {
    dialog->UpdateLocations(peer.Get(), localItem.Get(), current.Get());
  }
  lastLocations = key;
  lastLocationsAt = now;
}

void SystemProgress::poll() {
  // Returning here without restarting the timer ends the polling, for instance after an onPause
  // callback has closed the dialog.
  if (!dialog) return;
  PDOPSTATUS status = PDOPS_RUNNING;
  if (SUCCEEDED(dialog->GetOperationStatus(&status))) {
    if (status == PDOPS_CANCELLED) {
      // The ids are copied out first because clearing the batch would lose them. lastId still
      // covers them, so open does not put the cancelled tasks into a new batch.
      const std::vector<uint64_t> ids = batchIds();
      batch.clear();
      timer_.stop();
      stopDialog();
      if (onCancel) {
        auto cancel = onCancel;
        cancel(ids);
      }
      return;
    }
    const bool paused = status == PDOPS_PAUSED;
    // Acts only when the paused state changes, so holding a pause over many polls calls onPause
    // once. The dialog's own timer is paused along with it, which keeps idle time out of its
    // estimate.
    if (paused != (lastStatus == PDOPS_PAUSED) && (status == PDOPS_PAUSED || status == PDOPS_RUNNING)) {
      if (paused) {
        dialog->PauseTimer();
      } else {
        dialog->ResumeTimer();
      }
      if (onPause) {
        auto pause = onPause;
        pause(batchIds(), paused);
      }
    }
    lastStatus = status;
  }
  timer_.start(kProgressPollMs, [this] { poll(); });
}

}  // namespace kelvaron
