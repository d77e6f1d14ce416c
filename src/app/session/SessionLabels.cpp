// The labels of a session pane: the peer label of titles and file names,
// the tab title and tooltip, and the name in the disconnect question. Names
// the other party chose reach these texts only through display_safe_text.
#include "app/session/SessionLabels.h"

#include "app/session/SessionMemo.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Endpoint.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"

namespace kelvaron {

namespace {

constexpr uint16_t kDefaultHostPort = 19000;
// Used both to join labels and to split them, so a name that itself contains this separator is cut
// there by label_head.
const std::wstring kDot = L" \u00B7 ";

std::wstring remote_session_text() { return utf8_to_wide("远程会话"); }

std::wstring code_text(const SessionPane& pane) { return device_code_text(wide_to_utf8(pane.deviceCode)); }

std::wstring safe_label(const SessionPane& pane) { return display_safe_text(pane.label); }
std::wstring safe_peer_name(const SessionPane& pane) { return display_safe_text(pane.peerName); }

// Passes 19000 as the default port, so that a code without a port can still be compared and shown
// as an address.
bool parse_address(const std::wstring& code, Endpoint* out) {
  return parse_host_port(wide_to_utf8(code), out, nullptr, kDefaultHostPort);
}

// The title without looking at the other tabs.
std::wstring own_title(const SessionPane& pane) {
  // The display part is added only when the host has several displays. Each shown, named display
  // overwrites the one before, so the last one counts: "Office" with "Screen 2 · wide" shown last
  // gives "Office · Screen 2".
  std::wstring title = pane.tabLabel();
  if (pane.displays.size() > 1) {
    std::wstring part;
    for (const DisplayItem& d : pane.displays) {
      if (d.shown && !d.name.empty()) part = label_head(display_safe_text(d.name));
    }
    if (!part.empty()) title += kDot + part;
  }
  return title;
}

}  // namespace

std::wstring label_head(const std::wstring& text) {
  const size_t at = text.find(kDot);
  return at == std::wstring::npos ? text : text.substr(0, at);
}

// The plain space before each dot is the only one put back, which makes it the place where a line
// may break. Text without a separator is finished in the first round.
std::wstring unbreakable_label(const std::wstring& text) {
  std::wstring out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(kDot, start);
    out += unbreakable_text(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) return out;
    out += L" \u00B7\u00A0";
    start = at + kDot.size();
  }
}

// Whole titles are compared, display part included, so tabs of one name showing different displays
// do not collide. Panes with the same device code are passed over, as neither port nor code could
// tell them apart.
std::wstring session_labels(const SessionPane* pane, const std::vector<SessionPane*>& panes) {
  const std::wstring own = own_title(*pane);
  std::wstring base = pane->tabLabel();
  Endpoint address;
  bool sameHost = parse_address(pane->deviceCode, &address);
  bool collision = false;
  for (const SessionPane* other : panes) {
    if (other == pane || other->deviceCode == pane->deviceCode || own_title(*other) != own) continue;
    collision = true;
    Endpoint theirs;
    // The port is enough only if this pane and all colliding ones parse to one host; a single
    // exception switches to the full code. "Office" on one host at ports 19000 and 19001 becomes
    // "Office:19000" and "Office:19001".
    if (!parse_address(other->deviceCode, &theirs) || theirs.host != address.host) sameHost = false;
  }
  if (collision) {
    base += sameHost ? L":" + std::to_wstring(address.port) : L"\uFF08" + code_text(*pane) + L"\uFF09";
  }
  // The mark goes between label and display part. Cutting by length works because own_title starts
  // with the same tabLabel.
  return base + own.substr(pane->tabLabel().size());
}

std::wstring SessionPane::peerLabel() const {
  if (!label.empty()) return label;
  if (!peerName.empty()) return peerName;
  return remote_session_text();
}

// A device code that cannot be normalized yields an empty name, which clears an earlier label.
// Listeners hear of it only when the label really changes.
void SessionPane::refreshCustomName() {
  std::string code;
  std::wstring name;
  if (normalize_device_code(wide_to_utf8(deviceCode), &code)) name = utf8_to_wide(DeviceBook::instance().name_of(code));
  if (name == label) return;
  label = name;
  fire_callback(onTitleChanged);
}

std::wstring SessionPane::tabLabel() const {
  const std::wstring text =
      session_display_name(static_cast<uint32_t>(tabLabelMode), safe_label(*this), safe_peer_name(*this), code_text(*this));
  return text.empty() ? remote_session_text() : text;
}

std::wstring SessionPane::tabTooltip() const {
  // Mode 2 is fixed here, so the tooltip gives name and code whatever tabLabelMode the tab itself
  // uses.
  std::wstring text = session_display_name(2, safe_label(*this), safe_peer_name(*this), code_text(*this));
  if (text.empty()) text = remote_session_text();
  if (!label.empty() && !peerName.empty() && label != peerName) text += L"\uFF08" + safe_peer_name(*this) + L"\uFF09";
  text = unbreakable_label(text);
  for (const DisplayItem& d : displays) {
    if (d.shown && !d.name.empty()) text += L"\n" + unbreakable_label(display_safe_text(d.name));
  }
  return text;
}

// Only live panes with the same label make an addition necessary. The code is added if one of them
// belongs to another device; for a single device the shown displays alone tell the panes apart, so
// "Office" may become "Office（Screen 2）".
std::wstring SessionPane::closePrompt(const SessionPane* pane, const std::vector<SessionPane*>& live) {
  const std::wstring label = pane->peerLabel();
  const std::wstring name = display_safe_text(label);
  bool collision = false;
  bool codesDiffer = false;
  for (const SessionPane* other : live) {
    // Labels are compared as stored; the display-safe form is made only for the text that is
    // returned.
    if (other == pane || other->peerLabel() != label) continue;
    collision = true;
    if (other->deviceCode != pane->deviceCode) codesDiffer = true;
  }
  if (!collision) return unbreakable_text(name);
  std::wstring extra = codesDiffer ? code_text(*pane) : std::wstring();
  if (pane->displays.size() > 1) {
    for (const DisplayItem& d : pane->displays) {
      if (!d.shown || d.name.empty()) continue;
      // Unlike own_title, this lists all shown displays; the separator is needed only after a code
      // or an earlier name.
      if (!extra.empty()) extra += kDot;
      extra += label_head(display_safe_text(d.name));
    }
  }
  std::wstring out = unbreakable_text(name);
  if (!extra.empty()) out += L"\uFF08" + unbreakable_text(extra) + L"\uFF09";
  return out;
}

}  // namespace kelvaron
