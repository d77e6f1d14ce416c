/*
 * Builds the transfer page and switches it between three looks. The constructor hands the widgets
 * to the content tree and keeps raw pointers to them; syncSessions records whether a session
 * exists, updates the pill and the open button, then calls reloadDevices, which decides between
 * the tool row and the device suggestions. Whoever changes deviceActions, onlineCodes or
 * presenceKnown must call reloadDevices for the change to show.
 */
#include "app/pages/TransferPage.h"

#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/pages/DeviceListPanel.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/base/DisplaySafeText.h"

namespace kelvaron {

TransferPage::TransferPage(DeviceStores stores) : stores_(stores) {
  panel = content->Add(std::make_unique<DeviceListPanel>(L"文件传输"));
  panel->setConnectText(L"传文件");
  panel->onConnect = [this](const std::string& code) {
    // The callback is looked up at click time, so deviceActions may be filled in after
    // construction.
    if (deviceActions.connect) deviceActions.connect(code, kConnectFileTransfer);
  };
  targetPill = panel->headerRow->Add(std::make_unique<Pill>(L"", Pill::Neutral, true));

  Box* row = panel->toolRow();
  noTargetArea = makeBox(row, Box::Vertical, 12, Box::Stretch);
  noTargetArea->flex = 1;
  statusText = addParagraph(noTargetArea, L"请先连接设备");
  Box* buttons = makeBox(noTargetArea, Box::Horizontal, 10, Box::Center);
  openButton = buttons->Add(std::make_unique<ActionButton>(L"打开传输窗口", ActionButton::Primary, kNoIcon,
                                                           Icon::ArrowRight));
  openButton->onClick = [this] {
    if (onOpenWindow) onOpenWindow();
  };
  connectButton = buttons->Add(std::make_unique<ActionButton>(L"连接设备", ActionButton::Tinted, Icon::Monitor,
                                                              kNoIcon));
  connectButton->onClick = [this] {
    if (onConnectDevice) onConnectDevice();
  };
  enterCodeButton = panel->footerRow()->Add(
      std::make_unique<ActionButton>(L"输入设备代码…", ActionButton::Outline, kNoIcon, kNoIcon));
  enterCodeButton->height = 30;
  enterCodeButton->onClick = [this] {
    if (onConnectDevice) onConnectDevice();
  };
  // Last, because it touches the widgets made above. deviceActions.connect is still unset here, so
  // this first pass lists no devices.
  syncSessions(L"", false, 1);
}

TransferPage::~TransferPage() = default;

void TransferPage::syncSessions(const std::wstring& target, bool controlling, int sessions) {
  hasTarget = !target.empty();
  openButton->enabled = hasTarget;
  if (!hasTarget) openButton->Blur();
  openButton->Invalidate();
  if (!hasTarget) {
    targetPill->set(L"无进行中的会话", Pill::Neutral);
    targetPill->tooltip.clear();
  } else {
    // The name comes from the peer: nothing in it may turn the text around or hide.
    const std::wstring name = display_safe_text(target);
    // With target "PC", this side controlling and 3 sessions, the pill reads "正在控制 3 台" and only
    // the tooltip names PC; with 1 session it reads "正在控制 PC". A controlled machine shows the
    // peer's name whatever the count.
    if (controlling && sessions > 1) {
      targetPill->set(format_text(L"正在控制 %1 台", {std::to_wstring(sessions)}), Pill::Success);
      targetPill->tooltip = format_text(L"当前传输对象：%1", {name});
    } else {
      targetPill->set(format_text(controlling ? L"正在控制 %1" : L"%1 正在控制本机", {name}), Pill::Success);
      targetPill->tooltip.clear();
    }
  }
  reloadDevices();
}

void TransferPage::reloadDevices() {
  DeviceList list;
  // A suggestion without a connect callback would do nothing when clicked, so the list stays empty
  // then.
  if (!hasTarget && deviceActions.connect) {
    list = collectDevices(stores_);
    markPresence(list, onlineCodes, presenceKnown);
    favouritesFirst(list);
    // Cut only after sorting, so that favourites from the whole list are considered: eight devices
    // are ordered first and then the leading five remain.
    if (list.size() > kTransferSuggestions) list.resize(kTransferSuggestions);
  }
  const bool empty = list.empty();
  // Tool row and footer exclude each other. A session empties the list, which shows the row
  // without the "connect first" text; no session and no devices shows the row with it; suggestions
  // replace the row and bring the footer with the enter-code button.
  panel->toolRows[0]->SetVisible(empty);
  panel->footer->SetVisible(!empty);
  statusText->SetVisible(!hasTarget && empty);
  panel->setItems(list, L"");
}

}  // namespace kelvaron
