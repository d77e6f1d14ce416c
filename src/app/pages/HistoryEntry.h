// The history page's view of one stored session: the record itself and what
// the page derives from it once per reload (the name to show, the dialled
// code or address as text, whether it can be dialled again, whether the
// device is in the book and whether the controller is blocked), with the
// texts a row, its tooltip and the export show for it.
//
// Pure apart from makeHistoryEntry, which reads the device book and the trust
// store. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/store/SessionHistory.h"

namespace kelvaron {

class DeviceBook;
class TrustStore;

constexpr size_t kHistoryShownRows = 60;
constexpr size_t kHistorySearchUnits = 40;
constexpr uint32_t kLongSessionMs = 3600000;

struct HistoryEntry : HistoryItem {
  std::wstring displayName;
  std::wstring targetText;
  std::string deviceCode;  // nine digits, or empty
  bool canReconnect = false;
  bool inMyDevices = false;
  bool blocked = false;

  // Filter: 0 all, 1 outgoing, 2 incoming, 3 failed (negative counts as 0).
  bool matches(int filter, const std::wstring& search) const;
};

// The peer's reported name as the engines accept names at intake: control,
// bidirectional and invisible format characters dropped, at most 48 bytes.
// The history file may hold anything; every use of the name goes through this.
std::wstring cleanPeerName(const HistoryItem& item);

HistoryEntry makeHistoryEntry(const HistoryItem& item, DeviceBook& book, TrustStore& trust);

// What connecting again dials and the copy items copy: the device code when
// set, else the target without surrounding spaces and tabs.
std::string connectTextOf(const HistoryEntry& entry);
// "「name」", "该设备（target）" or "该设备", for the block texts.
std::wstring blockLabel(const HistoryEntry& entry);
// The name stored with a device added from the history: the cleaned peer
// name, cut to 40 UTF-16 units and trimmed.
std::wstring pickBookName(const HistoryEntry& entry);

// The result pill's text and its Pill::Tone.
std::wstring resultText(const HistoryItem& item);
int resultTone(const HistoryItem& item);

// "控制他人" or "被控制", with " · " and the target text when that says more.
std::wstring entryDirectionText(const HistoryEntry& entry);
// "hh:mm · duration · bytes" (each part when there is one); with
// `bytesApart` the byte count is left out for a line of its own.
std::wstring entryMetaText(const HistoryEntry& entry, bool bytesApart);
// Long sessions that moved bytes show the count on a second line.
bool bytesOnSecondLine(const HistoryItem& item);
// The tooltip of a row, lines joined with "\n".
std::wstring entryDetailText(const HistoryEntry& entry);
// The first 16 hex digits of a fingerprint, upper case, in groups of four.
std::wstring fingerprintText(const std::string& fp);

}  // namespace kelvaron
