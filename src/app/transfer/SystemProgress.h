// The shell's own file-operation progress dialog for a batch of transfers of
// one direction of one session: the tasks that start after the driver was
// made form a batch; while it runs the dialog shows bytes, item counts and
// the source and target (the peer as a shell item of our own, PeerItem);
// its pause, resume and cancel act on the batch's tasks; when every task of
// the batch is over the dialog closes and onDone reports the batch.
//
// UI thread only, in its COM apartment. The dialog comes from a factory so
// that a test can stand in for it.
#pragma once

#include <shobjidl.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/signal/UiTimer.h"
#include "core/transfer/TransferTypes.h"

namespace kelvaron {

constexpr uint32_t kProgressPollMs = 200;
constexpr int64_t kLocationsMinGapMs = 250;

struct BatchSummary {
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t okBytes = 0;
  uint64_t finished = 0;
  int ok = 0;
  bool someFailed = false;
  std::wstring current;
  std::wstring localFolder;
  std::wstring remoteFolder;
  bool remoteMissing = false;
};

BatchSummary batch_summary(const std::vector<TransferRow>& rows, const std::set<uint64_t>& batch, bool upload);
// A drive letter, ":" and a separator, or two separators at the start.
bool is_absolute_path(const std::wstring& path);
// The longest common folder of two paths ("\" and "/" separate, letters
// compared without case); empty unless absolute.
std::wstring common_folder(const std::wstring& a, const std::wstring& b);

// Makes the shell's dialog; null when it cannot (Wine has no such class).
using ProgressDialogFactory = std::function<Microsoft::WRL::ComPtr<IOperationsProgressDialog>()>;
ProgressDialogFactory real_progress_dialog_factory();

class SystemProgress {
 public:
  explicit SystemProgress(bool upload);
  ~SystemProgress();
  SystemProgress(const SystemProgress&) = delete;
  SystemProgress& operator=(const SystemProgress&) = delete;

  void open(const std::vector<TransferRow>& rows, HWND parent, const std::wstring& peerName);
  void poll();
  void close();
  void showLocations(const std::wstring& localFolder, const std::wstring& peerName, const std::wstring& remoteText,
                     const std::wstring& currentPath);
  std::vector<uint64_t> batchIds() const;

  std::function<void(const std::vector<uint64_t>& ids, bool paused)> onPause;
  std::function<void(const std::vector<uint64_t>& ids)> onCancel;
  std::function<void(int ok, uint64_t okBytes, bool someFailed, const std::wstring& localFolder)> onDone;

  const bool upload;
  // The service's system-host agent: nothing is shown, logged or reported.
  bool systemAgent = false;
  ProgressDialogFactory factory;
  Microsoft::WRL::ComPtr<IOperationsProgressDialog> dialog;
  std::set<uint64_t> batch;
  uint64_t lastId = 0;
  std::wstring lastLocations;
  int64_t lastLocationsAt = 0;
  int lastStatus = 0;

 private:
  void stopDialog();
  UiTimer timer_;
};

// A minimal shell item for the peer's side of the dialog.
Microsoft::WRL::ComPtr<IShellItem> make_peer_item(const std::wstring& displayName, const std::wstring& parsingName);

}  // namespace kelvaron
