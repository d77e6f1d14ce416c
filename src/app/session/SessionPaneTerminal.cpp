/*
 * Runs the one remote terminal a session pane can have, from the permission checks to the closing
 * notice. openTerminal connects the client's signals once, builds the window on first use and asks
 * the engine for a shell; the answers come back through the on... handlers. The shared state is
 * terminalId: it is non-zero from the request until the terminal ends, and events that carry
 * another id are dropped. The window outlives each terminal and is reused by the next one.
 */
#include "app/session/SessionPane.h"

#include <windows.h>

#include "app/kit/Buttons.h"
#include "app/session/TerminalView.h"
#include "app/session/TerminalWindow.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/term/TermProtocol.h"
#include "core/term/TermScreen.h"
#include "engine/session/SessionEngine.h"
#include "engine/term/TermClient.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// The host's permission bit for the terminal.
constexpr uint32_t kPermissionTerminal = 0x40;

}  // namespace

void SessionPane::openTerminal(uint32_t kind) {
  if (terminalId != 0 && terminalWindow) {
    terminalWindow->present();
    return;
  }
  // A refusal is written into the window only when it is already on screen; a hidden one is not
  // brought up just to show an error.
  const bool windowShown = terminalWindow && terminalWindow->hwnd && IsWindowVisible(terminalWindow->hwnd);
  if (engine->state() != SessionEngine::Connected) {
    if (windowShown) terminalWindow->showEnded(L"会话已断开，终端已关闭", false);
    return;
  }
  std::wstring refusal;
  // The order decides which text is shown. A host without the feature is reported as such whatever
  // its permissions, and the view-only text needs the permission bit: view-only with permissions
  // 0x40 gives that text, with 0 the "not granted" one.
  if (!(engine->host_features() & kHostFeatureTerminal)) {
    refusal = L"对方版本过低，不支持远程终端";
  } else if (viewOnly && (permissions & kPermissionTerminal)) {
    refusal = L"仅观看时无法打开远程终端";
  } else if (!(permissions & kPermissionTerminal)) {
    refusal = L"对方未授予远程终端权限";
  }
  if (!refusal.empty()) {
    LOG_INFO("terminal: not opened (features 0x%x, permissions 0x%x, view-only %d)", engine->host_features(),
             permissions, viewOnly ? 1 : 0);
    showNote(0, refusal, kNoteWarning, 0, L"");
    if (windowShown) terminalWindow->showEnded(refusal, true);
    return;
  }
  // A second wiring would run each handler twice per signal, so output would be fed and
  // acknowledged twice. The flag stays set if the window then fails to open, and the next try
  // reuses the connections.
  if (!terminalWired) {
    terminalWired = true;
    wireTerminal();
  }
  if (!terminalWindow) {
    // Kept in a local until create succeeds, so a failure leaves terminalWindow null and the next
    // call builds a new one.
    auto window = std::make_unique<TerminalWindow>();
    if (!window->create(owner, peerLabel())) {
      LOG_WARN("terminal: the window could not be created (%lu)", GetLastError());
      return;
    }
    terminalWindow = std::move(window);
    // The callbacks read terminalId when they run, so one set serves each terminal in turn, and
    // input after the end is dropped.
    terminalWindow->view->onInput = [this](const std::string& bytes) {
      if (terminalId != 0) engine->terminals().send_input(terminalId, bytes);
    };
    terminalWindow->onResize = [this](int cols, int rows) {
      if (terminalId != 0 && cols > 0 && rows > 0) {
        engine->terminals().resize(terminalId, static_cast<uint32_t>(cols), static_cast<uint32_t>(rows));
      }
    };
    terminalWindow->onClose = [this] { closeTerminal(); };
    terminalWindow->onReopen = [this] { openTerminal(static_cast<uint32_t>(terminalWindow->shellKind)); };
  }
  terminalWindow->reset(static_cast<int>(kind));
  terminalWindow->present();
  // Stays false until onTerminalOpened; onTerminalClosed uses it to tell a failed open from a
  // shell that ended.
  terminalReady = false;
  const TermScreen& screen = terminalWindow->view->model();
  terminalId = engine->terminals().open(kind == 1 ? kTermShellPowerShell : kTermShellCmd,
                                        static_cast<uint32_t>(screen.cols()), static_cast<uint32_t>(screen.rows()));
  fire_callback(onChanged);
}

void SessionPane::wireTerminal() {
  TermClient& client = engine->terminals();
  connections.push_back(client.opened.connect([this](uint32_t id) { onTerminalOpened(id); }));
  connections.push_back(
      client.data.connect([this](uint32_t id, const std::string& bytes) { onTerminalData(id, bytes); }));
  connections.push_back(client.closed.connect(
      [this](uint32_t id, uint32_t reason, uint32_t code) { onTerminalClosed(id, reason, code); }));
  connections.push_back(engine->state_changed.connect([this](int state) { onTerminalEngineState(state); }));
}

// Also runs when the terminal has already ended, and then only hides the window. With the id at
// zero, late events for the old terminal fail the handlers' id check.
void SessionPane::closeTerminal() {
  if (terminalId != 0) {
    // Sends the close (and logs it) only while the client still had it.
    engine->terminals().close(terminalId);
    terminalId = 0;
    fire_callback(onChanged);
  }
  terminalReady = false;
  if (terminalWindow) terminalWindow->hideTerminal();
}

void SessionPane::onTerminalOpened(uint32_t id) {
  if (id == 0 || id != terminalId || !terminalWindow) return;
  terminalReady = true;
  terminalWindow->setRunning();
}

void SessionPane::onTerminalData(uint32_t id, const std::string& bytes) {
  if (id == 0 || id != terminalId || !terminalWindow) return;
  // The view answers the shell's queries through its input itself.
  terminalWindow->view->feed(bytes);
  // Drawn: the host may send more. An id the client forgot meanwhile gets none.
  if (!bytes.empty()) engine->terminals().ack(id, bytes.size());
  terminalWindow->setShellTitle(terminalWindow->view->model().title());
}

void SessionPane::onTerminalClosed(uint32_t id, uint32_t reason, uint32_t exitCode) {
  if (id == 0 || id != terminalId) return;
  const bool wasReady = terminalReady;
  // Cleared before the window and onChanged are told, so a reopen started from there does not stop
  // at openTerminal's "already open" test.
  terminalId = 0;
  terminalReady = false;
  const std::wstring text = term_close_text(reason, exitCode);
  const bool sessionGone = reason == static_cast<uint32_t>(TermCloseReason::SessionGone);
  if (terminalWindow) {
    terminalWindow->view->writeNotice(text);
    terminalWindow->showEnded(text, !sessionGone && engine->state() == SessionEngine::Connected);
  }
  // Only a terminal that never became ready gets a note in the pane; a shell that ran and exited
  // is reported in its window alone.
  if (!wasReady && !sessionGone) showNote(0, text, kNoteWarning, 0, L"");
  fire_callback(onChanged);
}

// Touches the button only after a terminal has ended (terminalId is 0), so reopening is offered
// just while the session is connected.
void SessionPane::onTerminalEngineState(int state) {
  if (!terminalWindow || terminalId != 0 || !terminalWindow->reopenButton) return;
  const bool running = state == SessionEngine::Connected;
  if (terminalWindow->reopenButton->visible != running) terminalWindow->reopenButton->SetVisible(running);
}

void SessionPane::typeTerminal(const std::wstring& text) {
  if (terminalId == 0 || !terminalWindow) return;
  // A line feed is sent as the carriage return that Enter produces: "dir\n" arrives as d, i, r,
  // CR.
  for (wchar_t unit : text) terminalWindow->view->onChar(unit == L'\n' ? L'\r' : unit, false);
}

void SessionPane::describeTerminal(const std::string& find) {
  if (!terminalWindow) {
    LOG_INFO("terminal: no window");
    return;
  }
  const TermScreen& screen = terminalWindow->view->model();
  std::string suffix;
  if (!find.empty()) {
    // History rows have negative indexes. With 200 of them and an 80x25 screen the search covers
    // column 0 of row -200 to column 79 of row 24.
    const std::string all = screen.selection_text(0, -screen.history_size(), screen.cols() - 1, screen.rows() - 1);
    suffix = all.find(find) != std::string::npos ? " found=1" : " found=0";
  }
  LOG_INFO("terminal: open=%d ready=%d shown=%d size=%dx%d history=%d alt=%d%s", terminalId != 0 ? 1 : 0,
           terminalReady ? 1 : 0, terminalWindow->hwnd && IsWindowVisible(terminalWindow->hwnd) ? 1 : 0, screen.cols(),
           screen.rows(), screen.history_size(), screen.alternate() ? 1 : 0, suffix.c_str());
}

}  // namespace kelvaron
