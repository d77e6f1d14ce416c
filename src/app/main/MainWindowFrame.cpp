// The main window as its parts see it: the parts made with their hooks, and
// the frame's answers, most of them handed on to the part that knows.
#include "app/main/MainWindow.h"

#include "app/kit/Box.h"
#include "app/kit/TextView.h"
#include "app/main/Sidebar.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// Makes the parts in an order that matters: LinkRequests takes *locker_, so the locker comes
// before it, and *hostSide_ and *sessions_ must exist before this runs. The hooks capture this and
// are called later, which lets parts reach back into the window without knowing its class.
void MainWindow::makeParts() {
  MainFrame& frame = *this;
  locker_ = std::make_unique<AppLocker>(
      frame, widgets_, *hostSide_, *sessions_, launch_,
      AppLocker::Hooks{.runLine = [this](const std::string& line) { onPipeCommand(line, true); },
                       .openSettings = [this] { openSettings(); },
                       .closeQuits = [this] { return closeQuits(); },
                       .close = [this] { closeFromButton(); }});
  account_ = std::make_unique<AccountGate>(frame, widgets_, *hostSide_,
                                           AccountGate::Hooks{.showAccountPage = [this] { showAccountPage(); },
                                                              .updateTopBarHint = [this] { updateTopBarHint(); }});
  links_ = std::make_unique<LinkRequests>(frame, widgets_, *locker_, launch_);
  updates_ = std::make_unique<AppUpdates>(frame, widgets_, *hostSide_, *sessions_, launch_,
                                          AppUpdates::Hooks{.quit = [this] { quit(); },
                                                            .quitWarning = [this] { return quitWarning(); }});
}

// WM_CLOSE is posted and handled later, when other input may already have changed
// lastInputFromController_. The value is therefore copied now, while it still describes the click
// on the button.
void MainWindow::closeFromButton() {
  closeFromController_ = lastInputFromController_;
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// Repeats the closing steps of showPage for the account page, which has no refresh step there. A
// change to how showPage updates the title, hint or sidebar is needed here as well.
void MainWindow::showAccountPage() {
  widgets_.contentStack->select(kPageAccount);
  widgets_.titleText->setText(mainPageTitle(kPageAccount));
  updateTopBarHint();
  widgets_.sidebar->select(kPageAccount);
}

HWND MainWindow::ownerWindow() const { return hwnd; }
// Shares ownership of the flag, so a delayed callback can still read it after the window is gone;
// startLaunchConnect shows the pattern.
std::shared_ptr<bool> MainWindow::aliveFlag() const { return alive_; }
bool MainWindow::isQuitting() const { return quitting_; }
// Answers false before makeParts has made the locker. Most of the forwarding methods below have no
// such test and need their part to exist.
bool MainWindow::isLocked() const { return locker_ && locker_->locked(); }
bool MainWindow::inputFromController() const { return lastInputFromController_; }
ui::Host* MainWindow::toolkitHost() const { return host.get(); }
void MainWindow::bringToFront() { BringToFront(); }

void MainWindow::deviceCodeChanged() { account_->noteDeviceCode(); }
bool MainWindow::hasSignIn() { return account_->hasSignIn(); }
// True tells the caller to stop, because resume will carry the request on; connectDevice relies on
// this. resume is moved, so it must not be used here after the call.
bool MainWindow::holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) {
  return account_->holdForSignIn(target, std::move(resume), ask);
}
bool MainWindow::hasSessionToken() const { return account_->hasSessionToken(); }
void MainWindow::refreshAccountDevices() { account_->refreshAccountDevices(); }
void MainWindow::showLockHold() { locker_->showLockHold(); }
void MainWindow::setLockSessionLine(size_t count) { locker_->setLockSessionLine(count); }
void MainWindow::promptDeferredUpdate() { updates_->promptDeferredUpdate(); }

bool MainWindow::sessionWindowInFront() const { return sessions_->sessionWindowInFront(); }
bool MainWindow::canOpenSession() const { return sessions_->canOpenSession(); }
SessionEngine* MainWindow::claimSessionEngine() { return sessions_->claimSessionEngine(); }
// Three bools stand side by side, so swapping two of them compiles without a warning. The callers
// in the command and device code pass nullptr as the engine.
void MainWindow::startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged,
                              bool confirmFirst, bool skipCodeCheck, int32_t mode, SessionEngine* engine) {
  sessions_->startConnect(code, password, acceptChanged, confirmFirst, skipCodeCheck, mode, engine);
}
SessionPane* MainWindow::findPane(const SessionEngine* engine, RemoteWindow** owner) const {
  return sessions_->findPane(engine, owner);
}
bool MainWindow::markReverseConnect(const SessionEngine* engine) { return sessions_->markReverseConnect(engine); }
void MainWindow::endQuietly(const SessionEngine* engine) { sessions_->endQuietly(engine); }

}  // namespace kelvaron
