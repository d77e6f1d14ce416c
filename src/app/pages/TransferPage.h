// The transfer page ("文件传输"): which session files would go to, the button
// that opens the file-transfer window for it, and while no session runs up to
// five devices to connect to for file transfer.
//
// UI thread only. The stores are the program's own unless a test hands in
// others.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/pages/DeviceEntry.h"

namespace kelvaron {

class ActionButton;
class DeviceListPanel;
class Pill;
class TextView;

constexpr size_t kTransferSuggestions = 5;

class TransferPage : public Page {
 public:
  explicit TransferPage(DeviceStores stores = {});
  ~TransferPage() override;

  // The current transfer target: the session's device name (or the
  // controller's), whether this side controls, and how many sessions run.
  // An empty name means no session.
  void syncSessions(const std::wstring& target, bool controlling, int sessions);
  void reloadDevices();

  DeviceActions deviceActions;      // connect (mode kConnectFileTransfer) builds the suggestions
  std::function<void()> onOpenWindow;
  std::function<void()> onConnectDevice;

  DeviceListPanel* panel = nullptr;
  Pill* targetPill = nullptr;
  Box* noTargetArea = nullptr;
  TextView* statusText = nullptr;
  ActionButton* openButton = nullptr;
  ActionButton* connectButton = nullptr;
  ActionButton* enterCodeButton = nullptr;
  bool hasTarget = false;
  std::set<std::string> onlineCodes;
  bool presenceKnown = false;

 private:
  DeviceStores stores_;
};

}  // namespace kelvaron
