// One device of a DeviceListPanel: the shared item (input and controls), the
// row of the list view, the card of the grid view, the glyph and the name line.
#include <algorithm>
#include <cwctype>

#include "app/kit/Buttons.h"
#include "app/pages/DeviceListPanel.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr float kRowMinHeight = 50;
constexpr float kCardTopHeight = 38;
constexpr float kCardStatusHeight = 24;
constexpr float kToolSize = 28;
constexpr float kGlyphSize = 36;
constexpr float kTrustMarkSize = 14;
constexpr float kTrustMarkGap = 5;
constexpr float kMenuAnchorX = 48;
constexpr float kMenuAnchorLift = 6;

// The space after the escape also ends it; a hex digit there would be read as part of the
// character number.
const wchar_t kSeparator[] = L" \x00B7 ";

TextView* addText(ui::Widget* parent, const std::wstring& text, ui::TextStyle style, int ink) {
  return parent->Add(std::make_unique<TextView>(text, static_cast<int>(style), ink));
}

// Covers lower case only, so hasWord needs text that is already lowered. Digits, hyphens and
// Chinese characters count as word boundaries.
bool isAsciiLetter(wchar_t c) { return c >= L'a' && c <= L'z'; }

// An occurrence of the word whose neighbours are not letters a to z.
bool hasWord(const std::wstring& text, const std::wstring& word) {
  // A rejected hit does not end the search. In "nasa nas" the hit at 0 fails because a letter
  // follows, and the one at 5 is accepted.
  for (size_t at = text.find(word); at != std::wstring::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && isAsciiLetter(text[at - 1]);
    const size_t end = at + word.size();
    const bool after = end < text.size() && isAsciiLetter(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

Box* limitedBox(ui::Widget* parent, float width) {
  Box* box = makeBox(parent, Box::Horizontal, 0, Box::Center);
  box->maxWidth = width;
  return box;
}

}  // namespace

// Laptop words are tried before server words, so "laptop server" gives Laptop. An empty name, or
// one without a known word, gives Monitor.
Icon deviceGlyphIcon(const std::wstring& name) {
  std::wstring low = name;
  for (wchar_t& c : low) c = static_cast<wchar_t>(std::towlower(c));
  // Both Chinese words below are three characters long, so a shorter name can skip those two
  // searches.
  const bool longName = low.size() > 2;
  // Compounds need their own entries because hasWord wants whole words: "book" is not found in
  // "macbook", where a letter stands before it.
  static const wchar_t* const kLaptopWords[] = {L"laptop",     L"notebook", L"book",       L"macbook",   L"macbookpro",
                                                L"macbookair", L"thinkpad", L"thinkbook",  L"matebook",  L"magicbook",
                                                L"zenbook",    L"vivobook", L"chromebook", L"elitebook", L"probook",
                                                L"zbook",      L"redmibook"};
  if (longName && low.find(L"笔记本") != std::wstring::npos) return Icon::Laptop;
  for (const wchar_t* word : kLaptopWords) {
    if (hasWord(low, word)) return Icon::Laptop;
  }
  if (longName && low.find(L"服务器") != std::wstring::npos) return Icon::Server;
  for (const wchar_t* word : {L"server", L"srv", L"nas"}) {
    if (hasWord(low, word)) return Icon::Server;
  }
  return Icon::Monitor;
}

// The code is part of the subtitle only when a name is shown; otherwise addNames already uses the
// code as the title, and a withheld name puts its reason here instead. The result is empty for a
// device with no name, no withheld name, no account and no group.
std::wstring deviceSubtitle(const DeviceEntry& e) {
  std::vector<std::wstring> parts;
  if (!e.name.empty()) {
    parts.push_back(device_code_text(e.code));
  } else if (e.suspectKind == 1) {
    parts.push_back(L"名称疑似设备代码");
  } else if (e.suspectKind == 2) {
    parts.push_back(L"名称与已有设备重复");
  }
  if (e.account) parts.push_back(L"我的账号");
  if (!e.group.empty()) parts.push_back(e.group);
  std::wstring out;
  for (const std::wstring& part : parts) {
    if (!out.empty()) out += kSeparator;
    out += part;
  }
  return out;
}

// The two lines are independent: a missing time drops the first, a zero count the second, and the
// line break appears only between two present lines. A zero duration is left out.
std::wstring lastConnectionTooltip(const DeviceEntry& e) {
  std::wstring out;
  if (e.lastTime != 0) {
    out = L"上次连接：" + format_day(static_cast<uint64_t>(e.lastTime));
    if (e.lastDuration != 0) out += L"，时长 " + format_elapsed(e.lastDuration);
  }
  if (e.connectCount > 0) {
    if (!out.empty()) out += L"\n";
    out += format_text(L"成功连接 %1 次", {std::to_wstring(e.connectCount)});
  }
  return out;
}

// --- Glyph and name line ---

DeviceGlyph::DeviceGlyph(Icon glyphIcon, int glyphPresence, bool glyphAccount)
    : IconTile(glyphIcon, kGlyphSize), presence(glyphPresence), account(glyphAccount) {
  if (account) tooltip = L"同一账号的设备";
}

void DeviceGlyph::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, 10, theme::mix(pal.surface, pal.text, 0.04f));
  p.StrokeRoundRect(r, 10, pal.border, 1);
  drawIcon(p, icon, {r.right / 2, r.bottom / 2}, size * 0.48f, pal.textSecondary);
  // The surface-coloured circle of radius 6 leaves a ring 2 wide around the dot of radius 4, which
  // separates it from the tile. Presence 0 draws no dot, so unknown is not shown as offline.
  if (presence == 1 || presence == 2) {
    const ui::Point c{r.right - 3, r.bottom - 3};
    p.FillCircle(c, 6, pal.surface);
    p.FillCircle(c, 4, presence == 2 ? pal.success : pal.textTertiary);
  }
  // The badge is centred on the top right corner and so reaches 8.5 past the top and right edges;
  // clipping to the widget's bounds would cut it.
  if (account) {
    const ui::Point c{r.right, 0};
    p.FillCircle(c, 8.5f, pal.surface);
    p.FillCircle(c, 7, pal.accent);
    drawIcon(p, Icon::User, c, 10, pal.onAccent);
  }
}

NameLine::NameLine(const std::wstring& nameText, bool trusted) {
  text = Add(std::make_unique<TextView>(nameText, static_cast<int>(ui::TextStyle::Label), Ink::Text));
  if (trusted) {
    mark = Add(std::make_unique<IconView>(Icon::ShieldCheck, kTrustMarkSize, Ink::Success));
    mark->tooltip = L"已核对设备指纹";
  }
}

// Sets aside 19 for the mark and its gap before measuring the text. With 100 available and a
// trusted device the text may take 81; a text 60 wide gives a total of 79. Below 19 the text gets
// no room instead of a negative width.
ui::Size NameLine::Measure(const ui::LayoutContext& context, float availableWidth) {
  const float room = mark ? std::max(0.0f, availableWidth - kTrustMarkSize - kTrustMarkGap) : availableWidth;
  const ui::Size t = text->Measure(context, room);
  const float width = std::min(t.width, room) + (mark ? kTrustMarkSize + kTrustMarkGap : 0);
  return {width, std::max(t.height, kTrustMarkSize)};
}

// Must reserve the same room as Measure, or the text would be laid out for another width. The mark
// follows the end of the text, not the right edge: a text 60 wide puts it from 65 to 79.
void NameLine::Layout(const ui::LayoutContext& context) {
  const float w = Width();
  const float h = Height();
  const float room = mark ? std::max(0.0f, w - kTrustMarkSize - kTrustMarkGap) : w;
  const ui::Size t = text->Measure(context, room);
  const float tw = std::min(t.width, room);
  text->bounds = {0, (h - t.height) / 2, tw, (h + t.height) / 2};
  text->Layout(context);
  if (mark) {
    const float x = tw + kTrustMarkGap;
    mark->bounds = {x, (h - kTrustMarkSize) / 2, x + kTrustMarkSize, (h + kTrustMarkSize) / 2};
    mark->Layout(context);
  }
}

// --- The item ---

DeviceItem::DeviceItem(int itemAxis, float itemGap, int itemAlign, const DeviceEntry& itemEntry,
                       const DeviceItemState& state)
    : Box(itemAxis, itemGap, itemAlign), entry(itemEntry), itemState(state) {}

DeviceItem::~DeviceItem() = default;

// An item that is not attached to a host has no focus, hence the null test.
bool DeviceItem::focused() const {
  const ui::Host* h = FindHost();
  return h && h->focus == this;
}

// Kept apart from focused because the Paint methods highlight a focused item in either case but
// draw the ring only when the host also wants focus shown.
bool DeviceItem::showsCues() const {
  const ui::Host* h = FindHost();
  return h && h->focusVisible;
}

// Setting check also changes how the item reacts: a click or Space then toggles it, and Return,
// Delete and F2 are no longer handled.
void DeviceItem::addCheck(ui::Widget* box, bool checked) {
  check = box->Add(std::make_unique<ItemCheck>(checked));
  check->onChanged = [this](bool on) {
    if (onCheck) onCheck(entry.code, on);
  };
}

// Only a device known to be offline gets the quieter outline; unknown presence keeps the tinted
// button. The click tests onConnect when it happens, so the handler can be set after the item is
// built.
ActionButton* DeviceItem::addConnect(ui::Widget* box, const std::wstring& text) {
  const int kind = entry.presence == 1 ? ActionButton::Outline : ActionButton::Tinted;
  connectButton = box->Add(std::make_unique<ActionButton>(text.empty() ? L"连接" : text, kind, kNoIcon, kNoIcon));
  connectButton->height = 30;
  connectButton->onClick = [this] {
    if (onConnect) onConnect(entry.code);
  };
  return connectButton;
}

void DeviceItem::addStar(ui::Widget* box) {
  star = box->Add(std::make_unique<IconTool>(Icon::Star, IconTool::Toolbar, kToolSize));
  star->active = entry.favourite;
  star->tooltip = entry.favourite ? L"取消收藏" : L"收藏";
  star->onClick = [this] {
    // Sends the wanted state, not the current one. The entry is not changed here, so another click
    // repeats the same request until the item has a new entry.
    if (onStar) onStar(entry.code, !entry.favourite);
  };
}

void DeviceItem::addMore(ui::Widget* box) {
  moreTool = box->Add(std::make_unique<IconTool>(Icon::MoreHorizontal, IconTool::Toolbar, kToolSize));
  moreTool->tooltip = L"更多";
  moreTool->onClick = [this] {
    if (onMore) onMore(entry.code, moreTool);
  };
}

void DeviceItem::addGlyph(ui::Widget* box) {
  // A withheld name is empty in entry.name, so it has no influence on the glyph.
  box->Add(std::make_unique<DeviceGlyph>(deviceGlyphIcon(entry.name), entry.presence, entry.account));
}

// Title and subtitle share one column. Without a usable name the code becomes the title, and a
// warning for a withheld name is added to both tooltips.
void DeviceItem::addNames(ui::Widget* box, bool keepHeight) {
  Box* names = makeBox(box, Vertical, 1, Stretch);
  names->flex = 1;
  const std::wstring warning = nameWarning(entry);
  const std::wstring shown = entry.name.empty() ? device_code_text(entry.code) : entry.name;
  NameLine* line = names->Add(std::make_unique<NameLine>(shown, entry.trusted));
  line->text->tooltip = warning.empty() ? shown : shown + L"\n" + warning;
  const std::wstring sub = deviceSubtitle(entry);
  if (!sub.empty()) {
    TextView* subtitle = addText(names, sub, ui::TextStyle::Caption, warning.empty() ? Ink::Secondary : Ink::Warning);
    subtitle->tooltip = warning.empty() ? sub : warning;
  } else if (keepHeight) {
    // A no-break space holds the height of the second line, so cards with and without a subtitle
    // keep the same name block. Rows pass false and do without it.
    addText(names, L"\x00A0", ui::TextStyle::Caption, Ink::Secondary);
  }
}

void DeviceItem::addPresence(ui::Widget* box) {
  if (entry.presence == 0) return;
  Pill* pill = box->Add(std::make_unique<Pill>(entry.presence == 2 ? L"在线" : L"离线",
                                               entry.presence == 2 ? Pill::Success : Pill::Neutral, true));
  pill->compact = true;
  if (entry.presence == 1) pill->tooltip = L"对方未开机或未开启远程控制";
}

// Returns the label so that DeviceCard can let it stretch.
TextView* DeviceItem::addLastConnection(ui::Widget* box, int align) {
  TextView* label = entry.lastTime == 0 ? addText(box, L"未连接过", ui::TextStyle::Caption, Ink::Muted)
                                        : addText(box, format_day(static_cast<uint64_t>(entry.lastTime)),
                                                  ui::TextStyle::Caption, Ink::Secondary);
  label->align = align;
  label->tooltip = lastConnectionTooltip(entry);
  return label;
}

// The second press only records the double click; the connection starts on release, so it can
// still be given up by moving out of the item.
void DeviceItem::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button == 0 && e.clicks == 2) doubleClickPending = true;
  if (!focused() && onPress) onPress();
}

void DeviceItem::OnMouseUp(const ui::MouseEvent& e) {
  const bool inside = e.x >= 0 && e.x < Width() && e.y >= 0 && e.y < Height();
  const bool pending = doubleClickPending;
  // Cleared before the early return, so a release outside or of another button cannot leave a
  // double click waiting for a later, single one.
  doubleClickPending = false;
  if (e.button != 0 || !inside) return;
  if (check) {
    check->SetChecked(!check->checked, true);
  } else if (pending && onConnect) {
    onConnect(entry.code);
  }
}

// After lost capture the release may not arrive here, and the flag would otherwise survive into
// the next click.
void DeviceItem::OnCaptureLost() { doubleClickPending = false; }

bool DeviceItem::OnKeyDown(const ui::KeyEvent& e) {
  if (e.ctrl || e.alt) return false;
  if (check) {
    if (e.vk != VK_SPACE) return false;
    // Space is claimed on the press but toggles on the release, so the repeated key-down events of
    // a held key do not flip the check again and again.
    spacePending = true;
    return true;
  }
  const std::function<void(const std::string&)>* handler = nullptr;
  switch (e.vk) {
    case VK_RETURN:
      handler = &onConnect;
      break;
    case VK_DELETE:
      handler = &onRemove;
      break;
    case VK_F2:
      handler = &onRename;
      break;
    default:
      return false;
  }
  // The key counts as handled even when no handler is set, so it is not passed on.
  if (*handler) (*handler)(entry.code);
  return true;
}

bool DeviceItem::OnKeyUp(const ui::KeyEvent& e) {
  // spacePending ties the release to a press this item received; a Space pressed while another
  // widget had the focus does not toggle the check.
  if (!check || e.vk != VK_SPACE || !spacePending) return false;
  spacePending = false;
  check->SetChecked(!check->checked, true);
  return true;
}

// Depends on moreTool, which rows and cards do not add while selecting, so there is no menu then.
// Without onContextMenu the request goes to onMore, as a click on the tool would.
bool DeviceItem::OnContextMenu(const ui::ContextMenuEvent& e) {
  if (!moreTool) return false;
  if (!focused() && onPress) onPress();
  if (onContextMenu) {
    onContextMenu(entry.code, e);
  } else if (onMore) {
    onMore(entry.code, moreTool);
  }
  return true;
}

ui::Point DeviceItem::ContextMenuAnchor() const {
  const ui::Rect r = AbsoluteRect();
  // An item at 10, 100 that is 200 wide and 50 high gives 58, 144. The limits keep the point
  // inside items narrower than 48 or lower than 6.
  return {std::min(r.right, r.left + kMenuAnchorX), std::max(r.top, r.bottom - kMenuAnchorLift)};
}

// --- Row and card ---

DeviceRow::DeviceRow(const DeviceEntry& rowEntry, bool firstInGroup, const DeviceItemState& state)
    : DeviceItem(Horizontal, 14, Center, rowEntry, state), first(firstInGroup) {
  minHeight = kRowMinHeight;
  if (state.selecting) {
    if (entry.account) {
      // Account devices cannot be checked; the spacer stands where other rows have their check.
      addSpacer(this, 17, 0);
    } else {
      addCheck(this, state.checked);
    }
  }
  addGlyph(this);
  addNames(this, false);
  // The box is added even when addPresence puts nothing in it, so the presence column exists in
  // each row.
  addPresence(limitedBox(this, 64));
  addLastConnection(limitedBox(this, 96), 0);
  if (state.selecting) {
    // Stands in for the controls left out while selecting. Each tool counts 42, its size of 28
    // plus the row gap of 14; with both tools the spacer is 58 + 42 + 42 = 142.
    addSpacer(this, 58 + (state.showStar ? 42 : 0) + (state.showMore ? 42 : 0), 0);
    return;
  }
  if (state.showStar) addStar(this);
  addConnect(this, state.connectText);
  if (state.showMore) addMore(this);
}

void DeviceRow::Paint(ui::Painter& p) {
  theme::current();
  const float w = Width();
  const float h = Height();
  const bool isFocused = focused();
  if (isFocused || hovered) {
    // The highlight reaches 8 past the row on both sides, so it needs a parent that leaves that
    // space unclipped.
    p.FillRoundRect({-8, 3, w + 8, h - 3}, 8,
                    theme::mix(theme::palette.surface, theme::palette.text, isFocused ? 0.055f : 0.03f));
  }
  // Dividing by the scale keeps the line one device pixel thick, for example 0.5 at scale 2.
  if (!first) p.FillRect({0, 0, w, 1 / p.scale()}, theme::palette.border);
  // The toolkit's ring lies 4 outside the rectangle it is given: 2 outside the highlight.
  if (isFocused && showsCues()) p.DrawFocusRing({-6, 5, w + 6, h - 5}, 6);
}

DeviceCard::DeviceCard(const DeviceEntry& cardEntry, const DeviceItemState& state)
    : DeviceItem(Vertical, 10, Stretch, cardEntry, state) {
  padding = {12, 12, 12, 12};
  Box* top = makeBox(this, Horizontal, 10, Center);
  top->minHeight = kCardTopHeight;
  if (state.selecting && !entry.account) addCheck(top, state.checked);
  addGlyph(top);
  addNames(top, true);
  Box* status = makeBox(this, Horizontal, 8, Center);
  status->minHeight = kCardStatusHeight;
  addPresence(status);
  addLastConnection(status, 2)->flex = 1;
  Box* actions = makeBox(this, Horizontal, 4, Center);
  ActionButton* connect = addConnect(actions, state.connectText);
  connect->flex = 1;
  // A card keeps its button while selecting and only disables it, whereas a row replaces its
  // controls with a spacer.
  connect->enabled = !state.selecting;
  if (state.selecting) return;
  if (state.showStar) addStar(actions);
  if (state.showMore) addMore(actions);
}

void DeviceCard::Paint(ui::Painter& p) {
  theme::current();
  const ui::Rect r{0, 0, Width(), Height()};
  const bool isFocused = focused();
  // Focus takes precedence over hover, so a focused card does not change its shade under the
  // pointer.
  const float share = isFocused ? 0.06f : hovered ? 0.05f : 0.025f;
  p.FillRoundRect(r, 12, theme::mix(theme::palette.surface, theme::palette.text, share));
  p.StrokeRoundRect(r, 12, theme::palette.border, 1);
  if (isFocused && showsCues()) p.DrawFocusRing(r, 12);
}

}  // namespace kelvaron
