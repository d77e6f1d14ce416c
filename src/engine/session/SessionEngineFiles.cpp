// The file-transfer window's requests on a controlling session.
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// 0 means that no request was made because the link is down. The other remote folder requests
// below follow the same rule.
uint32_t SessionEngine::list_remote(const std::wstring& folder) {
  assert_ui_thread();
  return link_->connected() ? remote_fs_.list(folder) : 0;
}

// files_ is passed along because the download becomes a transfer there, the same object that the
// pause and cancel calls below act on.
uint32_t SessionEngine::pull_remote(const std::wstring& path, const std::wstring& local_folder, uint32_t policy) {
  assert_ui_thread();
  return link_->connected() ? remote_fs_.pull(files_, path, local_folder, policy) : 0;
}

uint32_t SessionEngine::make_remote_folder(const std::wstring& path) {
  assert_ui_thread();
  return link_->connected() ? remote_fs_.make_folder(path) : 0;
}

uint32_t SessionEngine::rename_remote(const std::wstring& path, const std::wstring& new_name) {
  assert_ui_thread();
  return link_->connected() ? remote_fs_.rename(path, new_name) : 0;
}

uint32_t SessionEngine::remove_remote(const std::wstring& path) {
  assert_ui_thread();
  return link_->connected() ? remote_fs_.remove(path) : 0;
}

// No link test here or in the transfer calls below: they act on files_ itself, so they still work
// after the connection has gone.
void SessionEngine::cancel_transfer(uint64_t id) {
  assert_ui_thread();
  files_.cancel(id);
}

void SessionEngine::pause_transfer(uint64_t id, bool paused) {
  assert_ui_thread();
  files_.set_paused(id, paused);
}

void SessionEngine::pause_all_transfers(bool paused) {
  assert_ui_thread();
  files_.set_all_paused(paused);
}

void SessionEngine::cancel_all_transfers() {
  assert_ui_thread();
  files_.cancel_all();
}

void SessionEngine::clear_finished_transfers() {
  assert_ui_thread();
  files_.clear_finished();
}

// A single atomic load, hence no UI thread check, unlike the setter.
bool SessionEngine::peer_may_browse() const { return remote_fs_.files_allowed.load(); }

void SessionEngine::set_peer_may_browse(bool on) {
  assert_ui_thread();
  remote_fs_.allow(on, false);
}

}  // namespace kelvaron
