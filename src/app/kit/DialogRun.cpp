// The two ways to show a dialog, and the list that owns the modeless ones.
#include <algorithm>
#include <memory>

#include "app/kit/Dialog.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

namespace {

// Created on first use, destroyed at exit; UI thread only.
std::vector<std::unique_ptr<DialogWindow>>& open_dialogs() {
  static std::vector<std::unique_ptr<DialogWindow>> dialogs;
  return dialogs;
}

}  // namespace

void DialogWindow::OnDestroyed() {
  if (onClosed) {
    auto closed = std::move(onClosed);
    onClosed = nullptr;
    closed();
  }
  if (modalDone) return;
  post_to_ui([this] {
    auto& dialogs = open_dialogs();
    auto it = std::find_if(dialogs.begin(), dialogs.end(), [this](const auto& d) { return d.get() == this; });
    if (it != dialogs.end()) dialogs.erase(it);
  });
}

DialogWindow* showDialog(DialogSpec spec) {
  auto dialog = std::make_unique<DialogWindow>(std::move(spec));
  if (!dialog->Open()) return nullptr;
  open_dialogs().push_back(std::move(dialog));
  return open_dialogs().back().get();
}

bool runDialog(DialogSpec spec) {
  const HWND owner = spec.owner;
  bool done = false;
  DialogWindow dialog(std::move(spec));
  dialog.modalDone = &done;
  if (!dialog.Open()) return false;
  if (owner) EnableWindow(owner, FALSE);
  bool quit = false;
  WPARAM exitCode = 0;
  MSG msg;
  while (!done) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      quit = true;
      exitCode = msg.wParam;
      break;
    }
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // A quit (log-off, the end of the session) must still reach the caller's
  // loop, and the question goes unanswered.
  if (quit) dialog.close();
  if (owner) {
    EnableWindow(owner, TRUE);
    SetForegroundWindow(owner);
  }
  const bool answer = dialog.accepted;
  if (dialog.hwnd) DestroyWindow(dialog.hwnd);
  if (quit) PostQuitMessage(static_cast<int>(exitCode));
  return answer;
}

}  // namespace kelvaron
