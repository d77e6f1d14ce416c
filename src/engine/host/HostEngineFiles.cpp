// The file-transfer window's requests on the host side, and files dropped for the controller's clipboard.
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

size_t HostEngine::offer_clipboard_files(const std::vector<std::wstring>& paths) {
  if (state_.load() != kHostServing || paths.empty()) return 0;
  // The user dropped these on purpose: the controller takes them even where
  // its own mode only sends.
  return clipboard_.offer_files(link_, paths, true);
}

uint32_t HostEngine::list_remote(const std::wstring& folder) {
  assert_ui_thread();
  return state_.load() == kHostServing ? fs_.list(folder) : 0;
}

uint32_t HostEngine::make_remote_folder(const std::wstring& path) {
  assert_ui_thread();
  return state_.load() == kHostServing ? fs_.make_folder(path) : 0;
}

void HostEngine::cancel_transfer(uint64_t id) { files_.cancel(id); }
void HostEngine::pause_transfer(uint64_t id, bool paused) { files_.set_paused(id, paused); }
void HostEngine::pause_all_transfers(bool paused) { files_.set_all_paused(paused); }
void HostEngine::cancel_all_transfers() { files_.cancel_all(); }
void HostEngine::clear_finished_transfers() { files_.clear_finished(); }

std::vector<TransferRow> HostEngine::host_transfer_rows() {
  uint64_t version = 0;
  std::vector<TransferRow> rows;
  files_.rows(&version, &rows);
  return rows;
}

}  // namespace kelvaron
