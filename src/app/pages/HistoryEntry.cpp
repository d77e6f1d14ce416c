/*
 * Derives what the history page shows from a stored session record. makeHistoryEntry copies the
 * record and asks the device book and the trust store once; the text functions then work from that
 * copy alone, so a later change in either store shows only after the entry is made again. The
 * result's wording and its tone both ask turnedAway first, which keeps them in step.
 */
#include "app/pages/HistoryEntry.h"

#include <windows.h>

#include <cwctype>

#include "app/kit/TextView.h"
#include "app/shell/TextFormat.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/DeviceNames.h"
#include "core/store/TrustStore.h"

namespace kelvaron {

namespace {

constexpr size_t kBookNameUnits = 40;
constexpr size_t kFingerprintShown = 16;

std::wstring twoDigits(unsigned v) {
  wchar_t buf[8];
  swprintf(buf, 8, L"%02u", v % 100);
  return buf;
}

// An empty part adds no separator either, so callers can append optional parts in a row: "a", ""
// and "b" give "a · b".
void appendPart(std::wstring& out, const std::wstring& part, const wchar_t* separator) {
  if (part.empty()) return;
  if (!out.empty()) out += separator;
  out += part;
}

}  // namespace

// The limit is counted in UTF-8 bytes, so the name is cleaned before it is widened.
std::wstring cleanPeerName(const HistoryItem& item) {
  return utf8_to_wide(sanitize_text(item.peer, kNameTextLimit));
}

bool HistoryEntry::matches(int filter, const std::wstring& search) const {
  switch (filter) {
    case 1:
      if (!outgoing) return false;
      break;
    case 2:
      if (outgoing) return false;
      break;
    case 3:
      // Keeps whatever was not authorized, plus authorized sessions with one of these two reasons.
      // An authorized session that lost its link does not count as failed.
      if (authorized && reason != kHistoryReasonUnauthorized && reason != kHistoryReasonFailed) return false;
      break;
    default: break;
  }
  // Holds the peer's own name and the raw target as well, so a device shown under its book name is
  // still found by what it called itself or by what was dialled.
  const std::wstring haystack =
      displayName + L" " + cleanPeerName(*this) + L" " + targetText + L" " + utf8_to_wide(target);
  return name_matches(search, haystack, deviceCode);
}

HistoryEntry makeHistoryEntry(const HistoryItem& item, DeviceBook& book, TrustStore& trust) {
  HistoryEntry e;
  // Assigns the record part only; the derived fields keep their defaults until set below.
  static_cast<HistoryItem&>(e) = item;
  const std::wstring peer = cleanPeerName(item);
  if (item.outgoing) {
    e.targetText = device_code_text(item.target);
    std::string code;
    // deviceCode stays empty when the target is not a device code, and the later tests rely on
    // that.
    if (normalize_device_code(item.target, &code)) e.deviceCode = code;
    if (!e.deviceCode.empty()) {
      e.inMyDevices = book.contains(e.deviceCode);
      if (e.inMyDevices) e.displayName = utf8_to_wide(book.name_of(e.deviceCode));
    }
    // The name falls back in order: book name, peer name, target text, and last the fixed text for
    // an unknown device.
    if (e.displayName.empty()) e.displayName = peer;
    if (e.displayName.empty()) e.displayName = e.targetText;
    e.canReconnect = !item.target.empty() &&
                     (!e.deviceCode.empty() || is_host_address(utf8_to_wide(item.target)));
  } else {
    // An incoming entry does not take its target as a name. canReconnect and inMyDevices stay
    // false here, as blocked does for outgoing entries.
    e.targetText = utf8_to_wide(item.target);
    e.displayName = peer;
    e.blocked = !item.fp.empty() && trust.is_blocked(item.fp);
  }
  if (e.displayName.empty()) e.displayName = L"未知设备";
  return e;
}

std::string connectTextOf(const HistoryEntry& entry) {
  if (!entry.deviceCode.empty()) return entry.deviceCode;
  return wide_to_utf8(trim_blanks(utf8_to_wide(entry.target)));
}

std::wstring blockLabel(const HistoryEntry& entry) {
  // Tests the peer name because displayName is filled with a fallback and so cannot tell whether a
  // name was reported.
  if (!cleanPeerName(entry).empty()) return L"「" + entry.displayName + L"」";
  if (!entry.targetText.empty()) return L"该设备（" + entry.targetText + L"）";
  return L"该设备";
}

std::wstring pickBookName(const HistoryEntry& entry) {
  std::wstring name = cleanPeerName(entry);
  if (name.size() > kBookNameUnits) {
    name.resize(kBookNameUnits);
    // The cut may split a surrogate pair: 39 letters and an emoji are 41 units, cut to 40, and
    // dropping the lone half leaves 39.
    if (IS_HIGH_SURROGATE(name.back())) name.pop_back();
  }
  // Trimmed after the cut, which may itself end on a blank.
  return trim_blanks(name);
}

namespace {

// A controller this host turned away. An attempt of ours that never got in
// (an unknown or offline code, an unreachable host) failed instead.
bool turnedAway(const HistoryItem& item) {
  if (item.reason == kHistoryReasonUnauthorized) return true;
  return !item.authorized && !(item.outgoing && item.reason == kHistoryReasonFailed);
}

}  // namespace

std::wstring resultText(const HistoryItem& item) {
  // Must come before the switch: an incoming attempt that was not authorized and ended as failed
  // reads as refused, not as a failed connection.
  if (turnedAway(item)) return L"被拒绝";
  switch (item.reason) {
    case kHistoryReasonLocalClose: return L"本机结束";
    case kHistoryReasonLinkLost: return L"连接中断";
    case kHistoryReasonFailed: return L"连接失败";
    default: return L"已完成";
  }
}

int resultTone(const HistoryItem& item) {
  if (turnedAway(item)) return Pill::Warning;
  switch (item.reason) {
    case kHistoryReasonLinkLost: return Pill::Warning;
    case kHistoryReasonFailed: return Pill::Danger;
    default: return Pill::Success;
  }
}

std::wstring entryDirectionText(const HistoryEntry& entry) {
  std::wstring word = entry.outgoing ? L"控制他人" : L"被控制";
  // The two are equal when an outgoing entry without any name fell back to its target text.
  if (!entry.targetText.empty() && entry.targetText != entry.displayName) word += L" · " + entry.targetText;
  return word;
}

// Exactly one hour already counts as long. The answer is meant for entryMetaText's `bytesApart`,
// so that the count shows once.
bool bytesOnSecondLine(const HistoryItem& item) { return item.duration >= kLongSessionMs && item.bytes != 0; }

std::wstring entryMetaText(const HistoryEntry& entry, bool bytesApart) {
  std::wstring out;
  SYSTEMTIME t;
  // Without a local time the text simply starts with the next part.
  if (local_time_of(static_cast<uint64_t>(entry.started), &t)) out = twoDigits(t.wHour) + L":" + twoDigits(t.wMinute);
  if (entry.duration >= 1000) appendPart(out, format_elapsed(entry.duration), L" · ");
  if (entry.bytes != 0 && !bytesApart) appendPart(out, format_bytes(entry.bytes), L" · ");
  return out;
}

std::wstring fingerprintText(const std::string& fp) {
  const std::wstring wide = utf8_to_wide(fp);
  std::wstring out;
  for (size_t i = 0; i < wide.size() && i < kFingerprintShown; ++i) {
    // A blank goes in before digits 5, 9 and 13, so "0123456789abcdef" gives "0123 4567 89AB
    // CDEF"; a shorter value ends without a trailing blank.
    if (i > 0 && i % 4 == 0) out += L' ';
    out += static_cast<wchar_t>(std::towupper(wide[i]));
  }
  return out;
}

std::wstring entryDetailText(const HistoryEntry& entry) {
  std::wstring first = entry.displayName;
  if (!entry.targetText.empty() && entry.targetText != entry.displayName) first += L" · " + entry.targetText;
  std::wstring out = first;
  const std::wstring stamp = format_clock(static_cast<uint64_t>(entry.started));
  // Each further line brings its own leading "\n", so a missing one leaves no gap. The start time
  // has a line even when unknown.
  out += L"\n" + (stamp.empty() ? std::wstring(L"开始时间未知") : stamp);
  std::wstring amounts;
  if (entry.duration >= 1000) appendPart(amounts, L"时长 " + format_duration(entry.duration), L"，");
  if (entry.bytes != 0) appendPart(amounts, L"流量 " + format_bytes(entry.bytes), L"，");
  if (!amounts.empty()) out += L"\n" + amounts;
  std::wstring rates;
  if (entry.fps != 0) appendPart(rates, L"平均 " + std::to_wstring(entry.fps) + L" fps", L"，");
  if (entry.reconnects != 0) appendPart(rates, L"断线重连 " + std::to_wstring(entry.reconnects) + L" 次", L"，");
  if (!rates.empty()) out += L"\n" + rates;
  const std::wstring auth = auth_label(entry.admitted);
  if (!auth.empty()) out += L"\n验证方式：" + auth;
  if (!entry.detail.empty()) out += L"\n" + utf8_to_wide(entry.detail);
  if (!entry.fp.empty()) out += L"\n设备指纹：" + fingerprintText(entry.fp);
  if (entry.blocked) out += L"\n已加入黑名单";
  return out;
}

}  // namespace kelvaron
