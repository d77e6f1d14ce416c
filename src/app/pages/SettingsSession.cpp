// The settings tabs "会话" (the picture a session asks for) and "显示" (how
// sessions are shown, their input, sound and clipboard), with the microphone
// list.
#include <memory>

#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/SettingsValues.h"
#include "media/audio/AudioDevices.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"
#include "ui/edit/TextBox.h"

namespace kelvaron {
namespace {

constexpr wchar_t kQualityHint[] = L"「自动」按对方屏幕分辨率选择";
constexpr wchar_t kCustomHint[] = L"1–500 Mbps，建议不超过上行带宽";
constexpr float kBandwidthFieldWidth = 76;
constexpr float kMicComboWidth = 360;

}  // namespace

void SettingsPage::buildVideo(Box* column) {
  currentColumn = column;
  beginSection(L"画质", L"");
  qualityRow = addRow(L"画质", kQualityHint, false, kApplyNoTag);
  bandwidthGroup = makeBox(qualityRow->slot(), Horizontal, 6, Center);
  bandwidthField = bandwidthGroup->Add(std::make_unique<TextField>(L"1–500", L""));
  bandwidthField->maxWidth = kBandwidthFieldWidth;
  bandwidthField->setHeight(ui::kComboHeight);
  // Three digits are enough for 500. The box still accepts "0" or "999", which save() marks as
  // errors through parseBoundedNumber().
  bandwidthField->textBox->maxLength = 3;
  bandwidthField->textBox->charFilter = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  bandwidthField->textBox->onSubmit = [this](const std::wstring&) { save(); };
  bandwidthField->textBox->onBlur = [this] { save(); };
  bandwidthGroup->Add(std::make_unique<TextView>(L"Mbps", static_cast<int>(ui::TextStyle::Body), Ink::Secondary));
  // Hidden until syncQualityRow() finds the custom item selected.
  bandwidthGroup->visible = false;
  // The order must follow kQualityValues. The custom item must also stay at index 4, because
  // kQualityCustom is compared with the selected index directly.
  qualityCombo = qualityRow->addCombo({L"自动", L"原画", L"高清", L"流畅", L"自定义码率"});

  SettingRow* row = addRow(L"帧率", L"「自动」跟随对方屏幕刷新率，最高 144", false, kApplyNoTag);
  row->setInfo(L"240、360 fps 需对方屏幕和显卡支持");
  // Index-aligned with kFpsValues: item 4, "144 fps", is stored as 144. An item inserted here
  // alone would shift the stored value of those after it.
  fpsCombo = row->addCombo({L"自动", L"30 fps", L"60 fps", L"90 fps", L"144 fps", L"240 fps", L"360 fps"});
  row = addRow(L"带宽上限", L"限制画面占用的带宽", false, kApplyNoTag);
  row->setInfo(L"不含声音和文件传输。上限过低时帧率会下降");
  rateCapCombo = row->addCombo({L"不限", L"2 Mbps", L"5 Mbps", L"10 Mbps", L"20 Mbps", L"50 Mbps", L"100 Mbps"});
  row = addRow(L"固定帧率", L"带宽不足时只降画质，不降帧率", false, kApplyNoTag);
  row->setInfo(L"适合游戏，查看文字和表格时建议关闭");
  fixedFpsSwitch = row->addSwitch();
}

void SettingsPage::buildDisplay(Box* column) {
  currentColumn = column;
  beginSection(L"显示", L"");
  SettingRow* row = addRow(L"垂直同步", L"按本机屏幕刷新率显示，消除撕裂，延迟最多增加一帧", false, kApplyNoTag);
  row->setInfo(L"开启后帧率不超过本机屏幕刷新率");
  vsyncSwitch = row->addSwitch();
  row = addRow(L"显卡解码", L"使用显卡解码，降低处理器占用。花屏或黑屏时请关闭", false, kApplyNextConnect);
  hwDecodeSwitch = row->addSwitch();
  row = addRow(L"渲染方式", L"窗口全黑或闪烁时改用「软件渲染」，处理器占用较高", false, kApplyNextConnect);
  row->setInfo(L"软件渲染时显卡解码不生效");
  // Item 1 is stored as 1 and anything else as 0, with no value table between, so the order of
  // these two is the stored meaning.
  rendererCombo = row->addCombo({L"显卡", L"软件渲染"});
  openModeRow = addRow(L"打开方式", L"会话窗口的初始显示方式，位置和大小按设备分别保存", false, kApplyNextConnect);
  openModeCombo = openModeRow->addCombo({L"窗口", L"最大化", L"全屏"});
  row = addRow(L"标签显示", L"会话标签和任务栏标题显示的内容", false, kApplyNoTag);
  row->setInfo(L"「名称」优先显示备注名，无备注时显示计算机名");
  tabLabelCombo = row->addCombo({L"名称", L"设备代码", L"名称和代码"});

  beginSection(L"键盘与鼠标", L"");
  confineRow = addRow(L"限制鼠标在窗口内", L"", false, kApplyNoTag);
  confineSwitch = confineRow->addSwitch();
  row = addRow(L"延迟过高时暂停键鼠", L"网络延迟超过约 800 ms 时暂停发送键鼠操作，恢复后自动继续", false, kApplyNoTag);
  row->setInfo(L"避免网络恢复后积压的操作一次性执行");
  lagGuardSwitch = row->addSwitch();
  buildKeyRules();

  beginSection(L"声音与剪贴板", L"");
  row = addRow(L"对方声音", L"在本机播放对方电脑的系统声音", false, kApplyNoTag);
  row->setInfo(L"语音通话请在控制中心开启");
  audioSwitch = row->addSwitch();
  row = addRow(L"麦克风", L"语音通话使用的麦克风。所选设备未连接时使用系统默认设备", false, kApplyNoTag);
  Box* micLine = makeBox(row->area(), Horizontal, 0, Center);
  // Starts without items or a selection; loadMicrophones() fills it each time the page loads.
  micCombo = micLine->Add(std::make_unique<ui::ComboBox>(std::vector<std::wstring>{}, -1));
  setComboWidth(micCombo, kMicComboWidth);
  row = addRow(L"剪贴板同步", L"在两端之间复制粘贴文字、图片和文件", false, kApplyNoTag);
  row->setInfo(L"会话中可在控制中心单独调整");
  clipboardCombo = row->addCombo({L"双向", L"仅发送", L"仅接收", L"不同步"});
  row = addRow(L"剪贴板保留格式", L"同步网页、Word、Excel 中的字体、表格和公式。关闭后仅同步纯文本和图片", false,
               kApplyNextConnect);
  row->setInfo(L"需双方均为新版本");
  clipRichSwitch = row->addSwitch();

  // The handlers are attached once both tabs exist. The lists include controls made in
  // buildVideo(), and the quality box follows below, so buildVideo() must run before
  // buildDisplay() or these pointers would not yet be set.
  auto saves = [this](int) { save(); };
  for (ui::ComboBox* combo : {fpsCombo, rateCapCombo, rendererCombo, openModeCombo, tabLabelCombo, clipboardCombo,
                              micCombo}) {
    combo->onChanged = saves;
  }
  for (ui::Switch* control :
       {fixedFpsSwitch, vsyncSwitch, hwDecodeSwitch, confineSwitch, lagGuardSwitch, audioSwitch, clipRichSwitch}) {
    control->onChanged = [this](bool) { save(); };
  }
  // Has a handler of its own because the bandwidth field must appear or vanish with the selection,
  // even if save() returns early.
  qualityCombo->onChanged = [this](int) {
    syncQualityRow();
    save();
  };
}

void SettingsPage::syncQualityRow() {
  const bool custom = qualityCombo->selected == kQualityCustom;
  if (bandwidthGroup->visible != custom) bandwidthGroup->SetVisible(custom);
  qualityRow->setHint(custom ? kCustomHint : kQualityHint);
  // With the custom rate selected, the error mark and note stay as save() left them. For any other
  // item they are cleared, since a bad number no longer applies.
  if (custom) return;
  if (bandwidthField->textBox->error) {
    bandwidthField->textBox->error = false;
    bandwidthField->textBox->Invalidate();
  }
  qualityRow->setNote(L"");
}

// Builds two parallel lists, ids and shown names, where index 0 is the system default with an
// empty id. If `wanted` is the second of two devices, `ids` has two entries when it is met, so the
// choice becomes 2.
void SettingsPage::loadMicrophones(const std::string& wanted) {
  std::vector<std::string> ids{std::string()};
  std::vector<std::wstring> items{L"系统默认"};
  int choice = -1;
  for (MicrophoneEntry& device : microphone_names()) {
    // The size before the push is the index this device is about to get, and the id must be
    // compared before it is moved away. The first match wins.
    if (!wanted.empty() && device.id == wanted && choice < 0) choice = static_cast<int>(ids.size());
    ids.push_back(std::move(device.id));
    items.push_back(device.name.empty() ? L"麦克风" : device.name);
  }
  // A chosen microphone that is not connected gets an entry of its own. Without it the box would
  // fall back to the default, and the next save of any setting would overwrite the choice.
  if (!wanted.empty() && choice < 0) {
    choice = static_cast<int>(ids.size());
    ids.push_back(wanted);
    items.push_back(L"上次选择的麦克风（未连接）");
  }
  // The earlier value is put back rather than false, because load() calls this with the flag
  // already set and still has controls to fill.
  const bool wasLoading = loading;
  loading = true;
  // Must be replaced together with the items, since selectedMicrophone() looks the id up by the
  // selected index.
  micIds = std::move(ids);
  micCombo->SetItems(std::move(items));
  micCombo->selected = choice < 0 ? 0 : choice;
  micCombo->Invalidate();
  loading = wasLoading;
}

std::string SettingsPage::selectedMicrophone() const {
  const int index = micCombo->selected;
  // The default item, no selection and an index past the list all give an empty id.
  return index >= 1 && index < static_cast<int>(micIds.size()) ? micIds[static_cast<size_t>(index)] : std::string();
}

}  // namespace kelvaron
