// The file-transfer window: this computer in the left pane, the other side of
// one session in the right pane, "发送" and "取回" between them and the task
// list below. It serves one session at a time through a Handlers record (a
// controlling session, or the host side while this computer is controlled)
// that carries every request to an engine and every answer back; the main
// window decides what is bound. It keeps the unfinished tasks of the other
// sessions listed. Closing only hides it.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/ControllerInput.h"
#include "app/transfer/TransferTasks.h"
#include "core/base/UserImpersonation.h"
#include "engine/fs/FsRemote.h"
#include "ui/window/Window.h"

namespace ui {
class Switch;
}

namespace kelvaron {

class ActionButton;
class FilePane;
class TitleBar;
class TransferList;

constexpr wchar_t kTransferWindowClass[] = L"KelvaronTransfer";
constexpr char kPrefShowHidden[] = "transfer/show_hidden";
constexpr char kPrefLocalDir[] = "transfer/local_dir";

// The value handed to the peer with every send and fetch.
enum SameNamePolicy : uint32_t { KeepBoth = 0, Overwrite = 2, Skip = 4 };

class FileTransferWindow : public ui::Window {
 public:
  // What the window may ask of the bound session; every hook may be empty.
  struct Handlers {
    const void* owner = nullptr;
    std::wstring peerName;
    std::function<void(const std::vector<std::wstring>& paths, const std::wstring& folder, uint32_t policy)> sendFiles;
    std::function<uint32_t(const std::wstring& remotePath, const std::wstring& localFolder, uint32_t policy)> pullFile;
    std::function<uint32_t(const std::wstring& remotePath, const std::wstring& newName)> renameRemote;
    std::function<uint32_t(const std::wstring& remotePath)> deleteRemote;
    std::function<bool()> canEditRemote;
    std::function<bool()> hasSameNamePolicy;
    bool browsesRemote = false;
    std::function<uint32_t(const std::wstring& folder)> listRemote;
    std::function<uint32_t(const std::wstring& folder)> makeRemoteFolder;
    std::function<void(uint64_t id)> cancelTask;
    std::function<void(uint64_t id, bool paused)> pauseTask;
    std::function<void(bool paused)> pauseAll;
    std::function<void()> cancelAll;
    std::function<void()> clearFinished;
    std::function<bool()> canPull;
    std::function<bool()> isConnected;
    std::function<std::vector<TransferRow>()> taskRows;
    std::function<bool()> peerMayBrowse;
    std::function<void(bool)> setPeerMayBrowse;
    std::function<std::wstring()> savedRemoteFolder;
    std::function<void(const std::wstring&)> saveRemoteFolder;
  };

  FileTransferWindow();
  ~FileTransferWindow() override;

  bool Open();
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  ui::Color BackgroundColor() const override;

  void bind(const Handlers& record, const std::wstring& deviceName);
  void unbind();
  void forgetSession(const void* owner);
  void syncTasks(const std::vector<TransferRow>& newRows);
  void setRows(const void* owner, const std::wstring& name, const std::vector<TransferRow>& newRows,
               std::function<void(uint64_t, bool)> pause, std::function<void(uint64_t)> cancel);
  void setPeerName(const std::wstring& name);
  void showRemoteFolder();
  void onRemoteFolderGone(const FsListing& listing);
  void onNewFolderFailed(uint32_t id, bool ok);
  void showLocalFolder(const std::wstring& folder);
  void updateBrowseSwitch();
  void toast(int tone, const std::wstring& text);
  void noticeFallback(const void* owner, const std::vector<TransferRow>& newRows);

  // Send and fetch (FileTransferActions.cpp).
  void updateActions();
  void sendLocalToRemote();
  void pullRemoteToLocal();
  void askConflict(ActionButton* anchor, int existing, std::function<void(uint32_t policy)> proceed);

  // Set by the owner: a note while the window is hidden (a toast elsewhere).
  std::function<void(const std::wstring&)> notify;
  Handlers handlers;
  bool bound = false;
  const void* owner = nullptr;
  std::wstring peerName;
  bool boundEnded = false;
  std::vector<OtherSessionTasks> others;
  uint64_t bindingSerial = 0;
  bool shownOnce = false;
  bool localStartPending = false;
  bool remoteStartPending = false;
  std::wstring localFolder;
  std::wstring remoteFolder;
  std::vector<TransferRow> rows;
  std::map<const void*, std::vector<uint64_t>> announced;
  bool showHidden = false;
  int32_t sameNamePolicy = -1;
  // The service's system-host agent: no folder is remembered.
  bool systemHost = false;
  // How the left pane's listings and new folders take the console user's
  // rights: in the service's agent the person at the keyboard is not the
  // system account the window runs as. Without the user's token the pane
  // shows and makes nothing.
  UserImpersonation asUser = system_agent_impersonation();
  // The caption of the left pane: this device's name, "本机" without one.
  std::wstring localCaption = L"本机";
  // The origin of the input being handled (the controller's injected input
  // on a controlled computer).
  ControllerInputState inputState{};
  bool lastInputFromController = false;

  TitleBar* titleBar = nullptr;
  ui::Switch* browseSwitch = nullptr;
  FilePane* local = nullptr;
  FilePane* remote = nullptr;
  ActionButton* sendButton = nullptr;
  ActionButton* fetchButton = nullptr;
  TransferList* tasks = nullptr;

 private:
  void rebuildTasks();
  void wire();
  bool visibleNow() const;
};

// The button's text: the label alone for 0, else "%1 %2 项".
void setCountLabel(ActionButton* button, const std::wstring& label, size_t count);

}  // namespace kelvaron
