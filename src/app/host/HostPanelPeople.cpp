// The host panel's people: the header texts, the list of connected and
// waiting controllers, the selection, and the detail block with how the
// selected person is connected and the permissions they hold.
#include <algorithm>
#include <ctime>

#include "app/host/HostPanel.h"
#include "app/host/HostPanelKit.h"
#include "app/host/HostPanelWidgets.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Text.h"
#include "ui/controls/Avatar.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

namespace {

// Turns the stored facts about connected and waiting people into header text, list rows and the
// detail block. update and setMain store new state and call refresh, which derives the head count
// and the watching state, then runs syncPeople for the rows and showDetail for the selected
// person. Selection is just an id: selectedPerson resolves it on demand, and a null result stands
// for the main controller, whose data lives in separate main fields. Widgets must be built first,
// since the refreshing methods return early without them.
constexpr int kIconLogOut = 59;

// Converts wall-clock milliseconds to local hours and minutes, for example 14:05. When localtime_s
// reports a failure the result is empty, and showDetail then leaves the start time out instead of
// printing a wrong one.
std::wstring localClockText(int64_t wallMs) {
  const time_t seconds = static_cast<time_t>(wallMs / 1000);
  tm local{};
  if (localtime_s(&local, &seconds) != 0) return L"";
  wchar_t buffer[16];
  swprintf(buffer, 16, L"%02u:%02u", static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min));
  return buffer;
}

// Flat snapshot of one list row, so that main, guests and waiting people go through the same code
// in syncPeople. Id 0 is used both for the main controller and for the pending name; admitted
// tells them apart.
struct Entry {
  uint32_t id = 0;
  bool admitted = false;
  bool viewOnly = false;
  std::wstring name;
  std::wstring route;
};

}  // namespace

// Assembles the whole block off-tree and hands it to root last. The raw pointers kept along the
// way stay valid because moving the unique_ptr transfers ownership without relocating the widgets.
void HostPanel::buildDetail(Box* root) {
  auto detail = std::make_unique<Box>(Box::Vertical, 12, Box::Stretch);
  detail->padding = {14, 0, 14, 14};
  detail->Add(std::make_unique<Divider>());
  Box* lines = makeBox(detail.get(), Box::Vertical, 3, Box::Stretch);
  howText = addPanelText(lines, L"", kPanelStyleBody, Ink::Secondary);
  whereText = addPanelText(lines, L"", kPanelStyleCaption, Ink::Muted);
  whereText->visible = false;
  detail->Add(std::make_unique<Divider>());
  buildPermissions(detail.get());
  detail->Add(std::make_unique<Divider>());
  buildTransfersAndChat(detail.get());
  Box* bottom = makeBox(detail.get(), Box::Horizontal, 0, Box::Center);
  addSpacer(bottom, 0, 0)->flex = 1;
  ActionButton* disconnect = bottom->Add(
      std::make_unique<ActionButton>(L"断开连接", ActionButton::Danger, static_cast<Icon>(kIconLogOut), kNoIcon));
  disconnect->height = 32;
  disconnect->onClick = [this] {
    if (guardedClick() || !onDisconnect) return;
    // Calls a local copy, so the callable stays alive even if the handler replaces or clears
    // onDisconnect while it is running.
    auto callback = onDisconnect;
    callback(fromController);
  };
  detailDisconnect = disconnect;
  detailBlock = root->Add(std::move(detail));
}

// Runs the same builder twice over kPermissionLabels, first for ordinary and then for sensitive
// bits, so each label lands in exactly one group. The boxes start checked as a placeholder;
// showDetail applies the real state through permissionBoxes.
void HostPanel::buildPermissions(Box* detail) {
  Box* column = makeBox(detail, Box::Vertical, 6, Box::Stretch);
  permissionTitle = addPanelText(column, L"对方权限（取消勾选即收回）", kPanelStyleCaption, Ink::Secondary);
  auto group = [this, column](bool sensitive) {
    Box* row = makeBox(column, Box::Horizontal, 12, Box::Start);
    Box* left = makeBox(row, Box::Vertical, 6, Box::Stretch);
    Box* right = makeBox(row, Box::Vertical, 6, Box::Stretch);
    left->flex = 1;
    right->flex = 1;
    int placedCount = 0;
    for (const PermissionLabel& p : kPermissionLabels) {
      if (((p.bit & kSensitivePermissions) != 0) != sensitive) continue;
      // Alternates columns by the number placed, not by table index, so skipped labels leave no
      // gaps: five matches put the 1st, 3rd and 5th left, the 2nd and 4th right.
      Box* target = placedCount++ % 2 == 0 ? left : right;
      ui::CheckBox* box = target->Add(std::make_unique<ui::CheckBox>(p.label, true));
      const uint32_t bit = p.bit;
      box->onChanged = [this, bit](bool on) {
        if (!onPermission) return;
        auto callback = onPermission;
        callback(bit, on, fromController);
      };
      permissionBoxes.emplace_back(bit, box);
    }
  };
  group(false);
  TextView* sensitiveTitle = addPanelText(column, L"敏感权限", kPanelStyleCaption, Ink::Warning);
  sensitiveTitle->tooltip = L"可遮挡本机屏幕、访问内网或打开命令行";
  group(true);
}

// Resolves selectedId against admitted people only, so a selection lapses by itself when that
// person leaves. With guestsOnly set there is no main to fall back on, so the first admitted guest
// is used; otherwise null means the main controller. The pointer refers into people and dies when
// update replaces that vector.
const HostPanel::Person* HostPanel::selectedPerson() const {
  for (const Person& p : people) {
    if (p.admitted && p.id == selectedId) return &p;
  }
  if (guestsOnly) {
    for (const Person& p : people) {
      if (p.admitted) return &p;
    }
  }
  return nullptr;
}

// Merges a fresh list with the times already recorded. A person who was admitted before keeps the
// original joining time; someone new, or just moved from waiting to admitted, is stamped now.
// Waiting people carry no time at all.
void HostPanel::update(const std::vector<Person>& list, bool mainServing, const std::wstring& pending) {
  if (!peopleSection) return;
  std::vector<Person> copy = list;
  for (Person& p : copy) {
    if (!p.admitted) {
      p.joinedAt = 0;
      p.joinedText.clear();
      continue;
    }
    const auto before = std::find_if(people.begin(), people.end(),
                                     [&p](const Person& old) { return old.admitted && old.id == p.id; });
    if (before != people.end()) {
      p.joinedAt = before->joinedAt;
      p.joinedText = before->joinedText;
    } else {
      p.joinedAt = app_now_ms();
      p.joinedText = localClockText(app_wall_ms());
    }
  }
  // The old list may be replaced only after the loop, which looks up earlier joining times in it.
  people = std::move(copy);
  guestsOnly = !mainServing && std::any_of(people.begin(), people.end(), [](const Person& p) { return p.admitted; });
  pendingName = mainServing ? std::wstring() : pending;
  refresh();
  tickClock();
  relayout();
}

void HostPanel::setMain(const std::wstring& name, const ServingFacts& facts, const std::wstring& joinedText,
                        int64_t startedAt, int32_t reconnectCount) {
  mainName = name;
  mainFacts = facts;
  mainJoinedText = joinedText;
  mainStartedAt = startedAt;
  reconnects = reconnectCount;
  refresh();
  tickClock();
  relayout();
}

void HostPanel::setMainPermissions(uint32_t bits) {
  mainPermissions = bits;
  showDetail();
}

void HostPanel::setMainViewOnly(bool value) {
  mainViewOnly = value;
  if (built()) refresh();
}

// Derives the header from people and the main fields. peopleCount has to be stored before
// showDetail and setRecording run, because both choose their wording by it. The visibility
// comparisons skip SetVisible calls that would change nothing.
void HostPanel::refresh() {
  if (!built()) return;
  // The main controller counts as one unless only guests are connected: main plus two admitted
  // guests gives 3, and waiting people are not counted.
  int32_t count = guestsOnly ? 0 : 1;
  // Starts from the main controller's mode, or true without one, and a single admitted person who
  // may control turns it false. A view-only main with one controlling guest therefore reads as
  // being controlled.
  bool everyoneWatches = guestsOnly || mainViewOnly;
  const Person* firstAdmitted = nullptr;
  for (const Person& p : people) {
    if (!p.admitted) continue;
    ++count;
    if (!firstAdmitted) firstAdmitted = &p;
    if (!p.viewOnly) everyoneWatches = false;
  }
  peopleCount = count;
  const bool several = count > 1;
  const std::wstring name = guestsOnly ? shownName(firstAdmitted ? firstAdmitted->name : L"") : shownName(mainName);
  std::wstring summary;
  if (several) {
    summary = format_text(L"%1 人已连接", {std::to_wstring(count)});
  } else {
    summary = format_text(everyoneWatches ? L"%1 正在观看本机" : L"%1 正在控制本机", {name});
  }
  statusText->setText(everyoneWatches ? L"正在被观看" : L"正在被控制");
  statusText->tooltip = summary;
  whoRow->nameText->setText(name);
  whoRow->nameText->tooltip = several ? name : summary;
  if (several) whoRow->countText->setText(format_text(L"等 %1 人", {std::to_wstring(count)}));
  whoRow->countText->tooltip = summary;
  if (whoRow->countText->visible != several) whoRow->countText->SetVisible(several);
  if (stateDot->watching != everyoneWatches) {
    stateDot->watching = everyoneWatches;
    stateDot->Invalidate();
  }
  if (clockText->visible != !several) clockText->SetVisible(!several);
  headerDisconnect->text = several ? L"全部断开" : L"断开";
  headerDisconnect->tooltip = several ? L"断开所有连接" : L"断开对方的连接";
  if (headerDisconnect->visible != collapsed) headerDisconnect->SetVisible(collapsed);
  headerDisconnect->MarkLayoutDirty();
  detailDisconnect->text = several ? L"全部断开" : L"断开连接";
  detailDisconnect->tooltip = several ? L"断开所有连接" : L"";
  detailDisconnect->MarkLayoutDirty();
  if (detailBlock->visible != !collapsed) detailBlock->SetVisible(!collapsed);
  syncPeople();
  showDetail();
  setRecording();
}

// Rebuilds the rows only when their visible content changes, then updates the selection marks
// separately. Order is main, admitted guests, the pending name, then waiting people.
void HostPanel::syncPeople() {
  if (!peopleContent) return;
  std::vector<Entry> entries;
  if (!guestsOnly) {
    entries.push_back({0, true, mainViewOnly, shownName(mainName), mainStartedAt != 0 ? routeName(mainFacts.route) : L""});
  }
  for (const Person& p : people) {
    if (!p.admitted) continue;
    entries.push_back({p.id, true, p.viewOnly, shownName(p.name), p.facts.admitted_as.empty() ? L"" : routeName(p.facts.route)});
  }
  if (guestsOnly && !pendingName.empty()) entries.push_back({0, false, false, shownName(pendingName), L""});
  for (const Person& p : people) {
    if (!p.admitted) entries.push_back({p.id, false, false, shownName(p.name), L""});
  }
  const size_t admitted = static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.admitted; }));
  // Picking a row makes sense only with two admitted people to choose between; one connected and
  // one waiting still shows the list, but without selection.
  const bool selectable = entries.size() >= 2 && !collapsed && admitted >= 2;
  // Concatenates everything the rows display, so one string comparison detects a change. Each
  // entry adds a line with id, a state letter and name, then a tab and the route: a controlling
  // main named Ann starts with 0cAnn. The leading sign forces a rebuild when selectability
  // changes.
  std::wstring signature = selectable ? L"+" : L"-";
  for (const Entry& e : entries) {
    signature += L"\n" + std::to_wstring(e.id) + (!e.admitted ? L"?" : e.viewOnly ? L"v" : L"c") + e.name + L"\t" + e.route;
  }
  if (signature != peopleSignature) {
    // A row handler is still on the stack here, and ClearChildren would destroy the button or row
    // it belongs to. The rebuild is put off to a timer, and peopleSignature stays old so that the
    // next call still sees the difference.
    if (inRowClick) {
      startTimer(kPanelRebuildTimer, 10);
      return;
    }
    peopleSignature = signature;
    // Compares with the old rows before they are cleared. Only a different count, order, id or
    // admitted state counts as movement; a new name or route rebuilds the rows without touching
    // layoutChangedAt.
    bool moved = entries.size() != peopleContent->children.size();
    for (size_t i = 0; !moved && i < entries.size(); ++i) {
      const auto* row = static_cast<const PersonRow*>(peopleContent->children[i].get());
      moved = row->id != static_cast<int32_t>(entries[i].id) || row->admitted != entries[i].admitted;
    }
    if (moved) layoutChangedAt = app_now_ms();
    peopleContent->ClearChildren();
    for (const Entry& e : entries) {
      auto row = std::make_unique<PersonRow>();
      row->id = static_cast<int32_t>(e.id);
      row->admitted = e.admitted;
      row->selectable = selectable && e.admitted;
      row->Add(std::make_unique<ui::Avatar>(e.name, 28.0f));
      Box* texts = makeBox(row.get(), Box::Vertical, 1, Box::Stretch);
      texts->flex = 1;
      TextView* nameView = addPanelText(texts, e.name, kPanelStyleBody, Ink::Text);
      nameView->tooltip = format_text(!e.admitted ? L"%1 请求连接，等待确认" : e.viewOnly ? L"%1 正在观看本机" : L"%1 正在控制本机", {e.name});
      std::wstring state = !e.admitted ? L"待确认" : e.viewOnly ? L"仅观看" : L"控制中";
      if (!e.route.empty()) state += L" · " + e.route;
      addPanelText(texts, state, kPanelStyleCaption, e.admitted ? Ink::Secondary : Ink::Warning);
      ActionButton* button = row->Add(
          std::make_unique<ActionButton>(e.admitted ? L"断开" : L"拒绝", ActionButton::Outline, kNoIcon, kNoIcon));
      button->height = 28;
      button->tooltip = e.admitted ? L"仅断开此连接" : L"拒绝此连接";
      const int id = static_cast<int>(e.id);
      button->onClick = [this, id] {
        if (guardedClick()) return;
        // The flag covers the callback because that may lead back into syncPeople through update.
        inRowClick = true;
        if (onPersonAction) {
          auto callback = onPersonAction;
          callback(id, fromController);
        }
        inRowClick = false;
      };
      row->button = button;
      row->onClick = [this, id] {
        inRowClick = true;
        select(id);
        inRowClick = false;
      };
      peopleContent->Add(std::move(row));
    }
  }
  // Marks are set after any rebuild, since new rows have none. A null selection maps to id 0, the
  // main controller's row; the pending row shares that id but is never selectable.
  const Person* chosen = selectedPerson();
  const int32_t selected = chosen ? static_cast<int32_t>(chosen->id) : 0;
  for (auto& child : peopleContent->children) {
    auto* row = static_cast<PersonRow*>(child.get());
    const bool mark = row->selectable && row->id == selected;
    if (row->selected != mark) {
      row->selected = mark;
      row->Invalidate();
    }
  }
  peopleTitle->setText(selectable ? L"连接列表 · 点击查看详情" : L"连接列表");
  const bool shown = entries.size() >= 2;
  if (peopleSection->visible != shown) peopleSection->SetVisible(shown);
}

// Accepts an id only if a selectable row carries it, so waiting or departed people cannot be
// chosen. Choosing 0 makes selectedPerson find no guest and fall back to main.
void HostPanel::select(int32_t id) {
  const Person* current = selectedPerson();
  const int32_t currentId = current ? static_cast<int32_t>(current->id) : 0;
  if (id == currentId || !peopleContent || !peopleSection->visible) return;
  bool found = false;
  for (auto& child : peopleContent->children) {
    const auto* row = static_cast<const PersonRow*>(child.get());
    if (row->selectable && row->id == id) found = true;
  }
  if (!found) return;
  selectedId = static_cast<uint32_t>(id);
  syncPeople();
  showDetail();
  tickClock();
  relayout();
}

// Fills the block from either a guest or the main fields, depending on whether selectedPerson
// returned null. The same address, fingerprint and start time are joined with dots for the line
// and with line breaks for its tooltip; absent parts leave no separator behind.
void HostPanel::showDetail() {
  if (!howText || !whereText) return;
  const Person* target = selectedPerson();
  const ServingFacts& facts = target ? target->facts : mainFacts;
  // A guest counts as served once admitted_as is filled, the main controller once it has a start
  // time; until then the connection line stays empty.
  const bool served = target ? !target->facts.admitted_as.empty() : mainStartedAt != 0;
  std::wstring how;
  if (served) {
    how = routeName(facts.route);
    const std::wstring label = auth_label(facts.admitted_as);
    if (!label.empty()) how += L" · " + label;
    if (!target && reconnects > 0) how += format_text(L" · 已重连 %1 次", {std::to_wstring(reconnects)});
  }
  howText->setText(how);
  howText->tooltip = how;
  std::vector<std::wstring> parts;
  if (!facts.peer_address.empty()) parts.push_back(display_safe_text(facts.peer_address));
  if (!facts.short_fp.empty()) parts.push_back(L"指纹 " + display_safe_text(facts.short_fp));
  const std::wstring& joined = target ? target->joinedText : mainJoinedText;
  if (!joined.empty()) parts.push_back(joined + L" 开始");
  std::wstring line;
  std::wstring tip;
  for (size_t i = 0; i < parts.size(); ++i) {
    line += (i ? L" · " : L"") + parts[i];
    tip += (i ? L"\n" : L"") + parts[i];
  }
  whereText->setText(line);
  whereText->tooltip = tip;
  if (whereText->visible != !parts.empty()) whereText->SetVisible(!parts.empty());

  const uint32_t bits = target ? static_cast<uint32_t>(target->permissions) : mainPermissions;
  // Guests and main have different masks. A bit outside the mask shows unchecked and disabled even
  // when it is set in bits, and the tooltip gives the reason.
  const uint32_t allowed = target ? kGuestPermissionMask : kMainPermissionMask;
  for (const auto& [bit, box] : permissionBoxes) {
    const bool permitted = (allowed & bit) != 0;
    box->SetChecked(permitted && (bits & bit) != 0, false);
    if (box->enabled != permitted) setWidgetEnabled(box, permitted);
    box->tooltip = permitted ? L"" : L"仅第一位连接者可用";
  }
  // With one person the title needs no name; from two on it names whose permissions the boxes now
  // show.
  if (peopleCount < 2) {
    permissionTitle->setText(L"对方权限（取消勾选即收回）");
    permissionTitle->tooltip.clear();
  } else {
    const std::wstring name = target ? shownName(target->name) : shownName(mainName);
    permissionTitle->setText(format_text(L"%1 的权限（取消勾选即收回）", {shortenName(name)}));
    permissionTitle->tooltip = L"点击上方列表切换连接者";
  }
}

}  // namespace kelvaron
