// One controlling session as a tab of a session window: the engine it shows,
// the page that follows the engine (connecting, loading, the picture, the
// link lost, the closed page of an ended connection) and the facts the main
// window reads to count, label and end its sessions.
//
// UI thread only. The pane listens to its engine's signals; its connections
// go with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "core/signal/Signal.h"

namespace kelvaron {

class SessionEngine;
class TextView;

// The pane's page.
enum PaneStage : int {
  kStageNone = 0,
  kStagePicture = 1,
  kStageConnecting = 2,
  kStageApproval = 3,
  kStageVerify = 4,
  kStageLoading = 5,
  kStageLinkLost = 6,
  kStageClosed = 7,
};

class SessionPane : public Box {
 public:
  explicit SessionPane(SessionEngine* sessionEngine);
  ~SessionPane() override;

  // A new connect on the pane's engine: the code as typed and whether it is
  // view only; the flags of the last connection are reset.
  void begin(const std::wstring& code, bool viewOnlySession);
  // Derives the page from the engine; true when it changed (the caller then
  // runs stageChanged).
  bool updateStage();
  // The host's bitrate in Mbps (1..500) and its quality preset, kept for
  // the session and sent at once while the host has admitted it.
  void setCustomBitrate(int32_t mbps);
  void setQuality(int32_t preset);
  // The set label, else the peer name, else "远程会话".
  std::wstring peerLabel() const;
  // The name used in "断开与 %1 的连接？": the label, with the target added
  // when another of `live` has the same label.
  static std::wstring closePrompt(const SessionPane* pane, const std::vector<SessionPane*>& live);

  SessionEngine* const engine;
  std::wstring target;  // the code as typed for the latest connect
  std::wstring label;
  std::wstring peerName;
  std::wstring endText;
  int stage = kStageNone;
  bool pictureShown = false;
  bool viewOnly = false;
  int64_t connectedSince = 0;
  bool closingByUser = false;
  bool endShown = false;
  // Set by the session window: it closes the tab of a pane whose stage
  // became 0 while its engine is idle.
  std::function<void()> onStageChanged;

 private:
  void onEngineState(int state);
  void refresh();

  TextView* title_ = nullptr;
  TextView* detail_ = nullptr;
  std::vector<Connection> connections_;
};

}  // namespace kelvaron
