// What the page derives from a stored session, for records a history file may
// hold whatever wrote it: start times out of range, targets that are neither
// codes nor addresses, names with control, bidi and invisible characters or
// broken UTF-8, fingerprints and notes that are not valid UTF-8, long names.
#include <gtest/gtest.h>

#include "app/pages/HistoryCsv.h"
#include "app/pages/HistoryEntry.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/TrustStore.h"
#include "support/TestSupport.h"

namespace {

using kelvaron::HistoryEntry;
using kelvaron::HistoryItem;

class HistoryEntryTest : public ::testing::Test {
 protected:
  HistoryEntry make(const HistoryItem& item) { return kelvaron::makeHistoryEntry(item, book_, trust_); }
  kvtest::TempDir dir_;
  kelvaron::DeviceBook book_{dir_ / L"devices.json"};
  kelvaron::TrustStore trust_{dir_ / L"trust.json"};
};

TEST_F(HistoryEntryTest, HostileRecordsGiveCleanTextsAndValidCsv) {
  HistoryItem item;
  item.outgoing = true;
  item.target = "\x01\xE2\x80\xAE weird target";
  // A bidi override, a zero-width space, a bell, a lone surrogate's bytes and a cut sequence.
  item.peer = "\xE2\x80\xAE" "Ev\xE2\x80\x8Bil\x07 \xED\xA0\x80 PC\xE4\xB8";
  item.detail = "note \xFF\xFE";
  item.fp = "ab\xC3";
  item.bytes = 5ULL << 32;
  for (int64_t started : {int64_t{0}, int64_t{-5}, int64_t{253402300800000}}) {
    item.started = started;
    const HistoryEntry e = make(item);
    EXPECT_FALSE(e.canReconnect);
    EXPECT_TRUE(e.deviceCode.empty());
    for (wchar_t c : e.displayName) {
      EXPECT_FALSE(c < 0x20 || c == 0x202E || c == 0x200B || (c >= 0xD800 && c <= 0xDFFF)) << static_cast<int>(c);
    }
    EXPECT_EQ(kelvaron::blockLabel(e), L"「" + e.displayName + L"」");
    EXPECT_NE(kelvaron::entryDetailText(e).find(L"\n开始时间未知"), std::wstring::npos);
    EXPECT_EQ(kelvaron::entryMetaText(e, false), kelvaron::format_bytes(item.bytes));
    const std::string csv = kelvaron::historyCsv({e});
    EXPECT_EQ(kelvaron::wide_to_utf8(kelvaron::utf8_to_wide(csv)), csv);  // valid UTF-8 throughout
    EXPECT_NE(csv.find("\r\n,控制他人,"), std::string::npos);
    EXPECT_NE(csv.find(",21474836480,"), std::string::npos);
  }
}

TEST_F(HistoryEntryTest, NamesAndTargetsOfBothDirections) {
  HistoryItem unnamed;
  unnamed.outgoing = false;
  unnamed.target = "10.0.0.9";
  unnamed.peer = "\xE2\x80\xAE\x07";  // nothing left once cleaned
  const HistoryEntry in = make(unnamed);
  EXPECT_EQ(in.displayName, L"未知设备");
  EXPECT_EQ(kelvaron::blockLabel(in), L"该设备（10.0.0.9）");
  EXPECT_EQ(kelvaron::entryDirectionText(in), L"被控制 · 10.0.0.9");

  HistoryItem dialled;
  dialled.target = "192.168.1.5:6000";
  const HistoryEntry out = make(dialled);
  EXPECT_EQ(out.displayName, L"192.168.1.5:6000");
  EXPECT_EQ(kelvaron::entryDirectionText(out), L"控制他人");  // the target would repeat the name
  EXPECT_EQ(kelvaron::entryDetailText(out).substr(0, 17), L"192.168.1.5:6000\n");

  // The book's name wins; a reported name longer than 40 units is cut for the book.
  ASSERT_EQ(book_.add("123456789", "书房"), kelvaron::DeviceBook::AddResult::Added);
  HistoryItem booked;
  booked.target = "123 456 789";
  booked.peer = std::string(30, 'a') + "  " + std::string(30, 'b');
  const HistoryEntry b = make(booked);
  EXPECT_TRUE(b.inMyDevices);
  EXPECT_EQ(b.displayName, L"书房");
  EXPECT_EQ(kelvaron::connectTextOf(b), "123456789");
  EXPECT_EQ(kelvaron::pickBookName(b), std::wstring(30, L'a') + L" " + std::wstring(9, L'b'));
}

}  // namespace
