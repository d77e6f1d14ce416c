// The merged device list over a book, a history and a trust store on real
// files: one entry per code, the marks of each source, peer names cleaned and
// withheld when they could pass for another device, and the functions that
// mark presence, order, filter and split the list.
#include <gtest/gtest.h>

#include "app/pages/DeviceEntry.h"
#include "core/base/Text.h"
#include "core/store/DeviceBook.h"
#include "core/store/SessionHistory.h"
#include "core/store/TrustStore.h"
#include "support/TestSupport.h"

namespace {

using kelvaron::DeviceEntry;
using kelvaron::DeviceList;
using kelvaron::HistoryItem;

// Builds a record that counts: outgoing and closed normally. The duration is derived from the
// start, so 5000 gives 1000 and 209 gives 1209, which lets a test tell whose duration was taken.
HistoryItem record(const std::string& target, const std::string& peer, int64_t started) {
  HistoryItem h;
  h.outgoing = true;
  h.target = target;
  h.peer = peer;
  h.started = started;
  h.duration = 1000 + static_cast<uint32_t>(started % 1000);
  h.reason = kelvaron::kHistoryReasonClosed;
  return h;
}

DeviceEntry named(const std::string& code, const std::wstring& name) {
  DeviceEntry e;
  e.code = code;
  e.name = name;
  return e;
}

std::vector<std::string> codes(const DeviceList& list) { return kelvaron::deviceCodesOf(list); }

class DeviceListTest : public ::testing::Test {
 protected:
  // Every call merges the three stores afresh, so a change to one of them shows in the next result
  // without further steps.
  DeviceList collect() { return kelvaron::collectDevices({&book_, &history_, &trust_}); }
  // Returns a reference into the list passed in, so that list has to be kept in a variable for as
  // long as the entry is used.
  const DeviceEntry& entry(const DeviceList& list, const std::string& code) {
    for (const DeviceEntry& e : list) {
      if (e.code == code) return e;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so something still has to be
    // returned. The static blank entry outlives the call, and the caller's later checks run on it
    // without a crash.
    ADD_FAILURE() << "no entry " << code;
    static const DeviceEntry none;
    return none;
  }
  // The expected first contact means the code must be new to the trust store, so a test can call
  // this once per code. The fingerprint is the same filler for every host.
  void trustHost(const std::string& code, const std::string& name) {
    ASSERT_EQ(trust_.note_host(code, std::string(64, 'a'), name), kelvaron::kPinFirstContact);
  }

  // Declared before the stores because members are destroyed in reverse order: the stores go first
  // and the directory with their files last.
  kvtest::TempDir dir_;
  kelvaron::DeviceBook book_{dir_ / L"devices.json"};
  kelvaron::SessionHistory history_{dir_ / L"history.json"};
  kelvaron::TrustStore trust_{dir_ / L"trust.json"};
};

TEST_F(DeviceListTest, MergesTheSourcesByCodeNewestFirst) {
  ASSERT_EQ(book_.add("111111111", "Office"), kelvaron::DeviceBook::AddResult::Added);
  ASSERT_EQ(book_.add("222222222", "Spare"), kelvaron::DeviceBook::AddResult::Added);
  ASSERT_EQ(book_.add("333333333", "Lab"), kelvaron::DeviceBook::AddResult::Added);
  ASSERT_EQ(book_.set_fav({"333333333"}, true), 1u);
  ASSERT_EQ(book_.set_group({"222222222"}, "Home"), 1u);
  // The two spellings here and the book's plain "111111111" come together as one code. Its two
  // records give a count of 2, with time and duration from the newer one at 5000.
  history_.add(record("111 111 111", "Peer says Office", 5000));
  history_.add(record("111-111-111", "older", 3000));
  history_.add(record("444444444", "Peer", 4000));
  // None of these counts: a failure, an incoming session, an unauthorised one, a target that is no code.
  HistoryItem failed = record("555555555", "Failed", 9000);
  // The rejected records start at 9000, later than the accepted ones at 5000, 4000 and 3000, so
  // any that slipped through would head the list.
  failed.reason = kelvaron::kHistoryReasonFailed;
  HistoryItem incoming = record("666666666", "In", 9000);
  incoming.outgoing = false;
  HistoryItem refused = record("777777777", "Refused", 9000);
  refused.authorized = false;
  history_.add(failed);
  history_.add(incoming);
  history_.add(refused);
  history_.add(record("10.0.0.5:21118", "Address", 9000));
  history_.add(record("junk", "Junk", 9000));
  // The same for a device that is listed: were this failure counted, Office would show three
  // connections and a last time of 9500.
  HistoryItem failedBook = record("111111111", "x", 9500);
  failedBook.reason = kelvaron::kHistoryReasonFailed;
  history_.add(failedBook);
  trustHost("444444444", "Trusted name");
  // Trust alone makes no entry. This code is in neither the book nor the history and must stay out
  // of the list, while 444444444 only gains the trusted mark.
  trustHost("888888888", "Not listed");

  const DeviceList list = collect();
  // Connected ones newest first, then the never-connected book entries in book order.
  EXPECT_EQ(codes(list), (std::vector<std::string>{"111111111", "444444444", "222222222", "333333333"}));
  const DeviceEntry& office = entry(list, "111111111");
  EXPECT_EQ(office.name, L"Office");
  EXPECT_FALSE(office.nameFromPeer);
  EXPECT_TRUE(office.inBook);
  EXPECT_EQ(office.connectCount, 2);
  EXPECT_EQ(office.lastTime, 5000);
  // The record at 5000 lasted 1000 + 5000 % 1000 = 1000.
  EXPECT_EQ(office.lastDuration, 1000u);
  EXPECT_FALSE(office.trusted);
  const DeviceEntry& peer = entry(list, "444444444");
  EXPECT_EQ(peer.name, L"Peer");  // the history's name comes before the trust store's
  EXPECT_TRUE(peer.nameFromPeer);
  EXPECT_TRUE(peer.trusted);
  EXPECT_FALSE(peer.inBook);
  // The favourite mark has no say in the order at this stage: 333333333 still comes after
  // 222222222, as in the book.
  EXPECT_TRUE(entry(list, "333333333").favourite);
  EXPECT_EQ(entry(list, "222222222").group, L"Home");
  EXPECT_EQ(entry(list, "222222222").lastTime, 0);
}

TEST_F(DeviceListTest, ARemovedDeviceStaysOutUntilAddedAgain) {
  history_.add(record("444444444", "Peer", 4000));
  ASSERT_EQ(codes(collect()), std::vector<std::string>{"444444444"});
  // The device was known from the history only, yet removing it through the book succeeds and
  // keeps it out, although its history record is still there.
  ASSERT_TRUE(book_.remove({"444444444"}));
  EXPECT_TRUE(collect().empty());
  // Added back without a name, it takes the peer's name from the history again, and the old
  // connection counts as before.
  ASSERT_EQ(book_.add("444444444", ""), kelvaron::DeviceBook::AddResult::Added);
  const DeviceList list = collect();
  ASSERT_EQ(codes(list), std::vector<std::string>{"444444444"});
  EXPECT_EQ(list[0].name, L"Peer");
  EXPECT_EQ(list[0].connectCount, 1);
}

TEST_F(DeviceListTest, PeerNamesAreCleanedAndWithheldWhenTheyCouldPassForAnotherDevice) {
  ASSERT_EQ(book_.add("111111111", "Office"), kelvaron::DeviceBook::AddResult::Added);
  // The falling start times fix the order of the entries and have no part in how the names are
  // judged.
  history_.add(record("200000001", "123 456 789", 9000));
  history_.add(record("200000002", "office ", 8000));  // the book's name, other case and a blank
  // Two peers with the same name cannot be told apart by it, so both lose it and not just the
  // later one.
  history_.add(record("200000003", "Twin", 7000));
  history_.add(record("200000004", "Twin", 6000));
  // A bidi override, a bell and a zero-width space around a plain name; a lone surrogate's bytes.
  history_.add(record("200000005",
                      "\xE2\x80\xAE"
                      "Ev\x07il\xE2\x80\x8B PC",
                      5000));
  // With the history's name cleaned away to nothing, the trust store's name is used. It goes
  // through the same cleaning, since its own override character is gone from the result.
  history_.add(record("200000006", "\xE2\x80\xAE\x07", 4000));  // nothing left once cleaned
  trustHost("200000006",
            "\xE2\x80\xAE"
            "From trust");
  history_.add(record("200000007", "A\xED\xA0\x80", 3000));  // a lone surrogate's bytes
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the 2 after \x8B would become part of the escape. The same holds for the split before
  // "From trust".
  history_.add(record("200000008",
                      "1\xE2\x80\x8B"
                      "23456789",
                      2000));  // a code behind a zero-width space

  const DeviceList list = collect();
  const DeviceEntry& code = entry(list, "200000001");
  // A withheld name leaves the entry nameless and no longer marked as a peer's. The text survives
  // only in the warning, next to the real code.
  EXPECT_TRUE(code.name.empty());
  EXPECT_FALSE(code.nameFromPeer);
  EXPECT_EQ(code.suspectKind, 1);
  EXPECT_EQ(kelvaron::nameWarning(code), L"对方名称「123 456 789」疑似设备代码，实际设备代码为 200 000 001");
  const DeviceEntry& copy = entry(list, "200000002");
  EXPECT_EQ(copy.suspectKind, 2);
  // The warning quotes the name without its trailing blank. The comparison ignores case as well,
  // which is how "office " meets the book's "Office".
  EXPECT_EQ(kelvaron::nameWarning(copy), L"对方名称「office」与已有设备重复，请核对设备代码");
  // The user's own name for the device is not affected when a peer copies it.
  EXPECT_EQ(entry(list, "111111111").name, L"Office");
  EXPECT_EQ(entry(list, "200000003").suspectKind, 2);
  EXPECT_EQ(entry(list, "200000004").suspectKind, 2);
  EXPECT_EQ(entry(list, "200000005").name, L"Evil PC");
  EXPECT_EQ(entry(list, "200000006").name, L"From trust");
  EXPECT_EQ(entry(list, "200000008").suspectKind, 1);
  // Checks only that no surrogate unit is left in the name, and leaves open what stands in its
  // place.
  for (wchar_t c : entry(list, "200000007").name) EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF);
  EXPECT_TRUE(kelvaron::nameWarning(entry(list, "200000005")).empty());
}

TEST_F(DeviceListTest, HistoryWindowIsTheNewest200Records) {
  history_.add(record("300000001", "Old", 1));
  // The starts run from 10 to 209. Together with the record at 1 that makes 201, one more than the
  // window holds, so the oldest drops out and takes its device with it.
  for (int i = 0; i < 200; ++i) history_.add(record("300000002", "New", 10 + i));
  const DeviceList list = collect();
  ASSERT_EQ(codes(list), std::vector<std::string>{"300000002"});
  EXPECT_EQ(list[0].connectCount, 200);
  EXPECT_EQ(list[0].lastTime, 209);
}

TEST(DeviceListOps, NameOrderReadsDigitRunsAsNumbersAndPutsNamelessLastByCode) {
  // "Alpha" stands before "alpha" here but has the higher code. The expected order is reversed, so
  // equal names are settled by code and not by the stable sort.
  DeviceList list = {named("900000000", L""),    named("500000000", L"pc10"),  named("100000000", L""),
                     named("700000000", L"PC2"), named("300000000", L"Alpha"), named("200000000", L"alpha")};
  std::stable_sort(list.begin(), list.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    return kelvaron::compareDevices(kelvaron::DeviceOrder::Name, a, b);
  });
  // PC2 comes before pc10 because 2 is less than 10; compared letter by letter, the 1 would come
  // first. The nameless entries follow in code order.
  EXPECT_EQ(codes(list),
            (std::vector<std::string>{"200000000", "300000000", "700000000", "500000000", "100000000", "900000000"}));
  std::stable_sort(list.begin(), list.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    return kelvaron::compareDevices(kelvaron::DeviceOrder::Code, a, b);
  });
  EXPECT_EQ(list.front().code, "100000000");
  EXPECT_EQ(list.back().code, "900000000");
}

TEST(DeviceListOps, PresenceFiltersAndFavourites) {
  DeviceList list = {named("100000001", L"A"), named("100000002", L"B"), named("100000003", L"C")};
  list[0].favourite = true;
  list[1].group = L"Work Room";
  list[2].account = true;
  // The last argument says whether presence is known. When it is false the codes are ignored: no
  // entry is marked and the order stays.
  kelvaron::markPresence(list, {"100000003"}, false);
  EXPECT_EQ(codes(list), (std::vector<std::string>{"100000001", "100000002", "100000003"}));
  EXPECT_EQ(list[2].presence, 0);
  kelvaron::markPresence(list, {"100000003"}, true);
  // The online entry moves to the front and the other two keep their order. The searches below run
  // on this new order, so their results start with 100000003.
  EXPECT_EQ(codes(list), (std::vector<std::string>{"100000003", "100000001", "100000002"}));
  EXPECT_EQ(list[0].presence, 2);
  EXPECT_EQ(list[1].presence, 1);

  struct Case {
    std::wstring query;
    std::vector<std::string> codes;
  };
  // A query of blanks works like an empty one. "room b" finds the second device through its group
  // "Work Room" and its name "B" with case ignored, and a code is found both in its spaced form
  // and by a run of its digits.
  for (const Case& c : std::vector<Case>{{L"", {"100000003", "100000001", "100000002"}},
                                         {L"   ", {"100000003", "100000001", "100000002"}},
                                         {L"room b", {"100000002"}},
                                         {L"100 000 002", {"100000002"}},
                                         {L"00002", {"100000002"}},
                                         {L"zzz", {}}}) {
    EXPECT_EQ(codes(kelvaron::filterDevices(list, c.query)), c.codes) << kelvaron::wide_to_utf8(c.query);
  }
  using kelvaron::DeviceFilter;
  EXPECT_EQ(codes(kelvaron::filterByKind(list, DeviceFilter::Favourites, L"")), std::vector<std::string>{"100000001"});
  EXPECT_EQ(codes(kelvaron::filterByKind(list, DeviceFilter::Ungrouped, L"")).size(), 2u);
  EXPECT_EQ(codes(kelvaron::filterByKind(list, DeviceFilter::Group, L"Work Room")),
            std::vector<std::string>{"100000002"});
  // Picking a group needs the exact spelling, unlike the search above, which ignores case.
  EXPECT_TRUE(kelvaron::filterByKind(list, DeviceFilter::Group, L"work room").empty());
  EXPECT_EQ(codes(kelvaron::filterByKind(list, DeviceFilter::Account, L"")), std::vector<std::string>{"100000003"});
  // Only the favourite moves; 100000003 stays ahead of 100000002 as presence had put them.
  kelvaron::favouritesFirst(list);
  EXPECT_EQ(codes(list), (std::vector<std::string>{"100000001", "100000003", "100000002"}));
  ASSERT_TRUE(kelvaron::findDevice(list, "100000002").has_value());
  // The lookup compares the plain code and does not strip blanks, so callers have to pass it
  // without spaces.
  EXPECT_FALSE(kelvaron::findDevice(list, "100 000 002").has_value());
}

kelvaron::AccountDevice accountDevice(const std::string& code, const std::string& name, bool online) {
  kelvaron::AccountDevice a;
  a.code = code;
  a.name = name;
  a.online = online;
  return a;
}

TEST(DeviceListOps, AccountDevicesMoveOutOfTheMergedList) {
  DeviceList merged = {named("100000001", L"Local"), named("100000002", L"Peer"), named("100000003", L"Laptop")};
  merged[0].lastTime = 50;
  merged[0].favourite = true;
  merged[0].presence = 1;
  merged[1].nameFromPeer = true;
  merged[2].nameFromPeer = true;  // repeats the account's name of another device below
  kelvaron::AccountDevice self = accountDevice("100000009", "This PC", true);
  self.current = true;
  const std::vector<kelvaron::AccountDevice> account = {
      accountDevice("100000001", "Account name", false),  // a book name stays
      accountDevice("100 000 002", "Desk", false),        // a peer name gives way to the account's
      accountDevice("100000002", "Again", true),          // repeated: taken once
      accountDevice("12345", "Bad", true),                // invalid code: dropped
      accountDevice("100000008", "Own", true),            // the own code
      self,
      accountDevice("100000004", "laptop", true),
  };
  // The first argument is changed in place: entries that belong to the account are taken out of it
  // and returned with the account's own, so merged keeps just 100000003. The fourth entry shows
  // that a device unknown to the merged list is added.
  const DeviceList acct = kelvaron::mergeAccountDevices(merged, account, "100000008", {"100000002"}, true);
  // Online first, then newest first.
  EXPECT_EQ(codes(acct), (std::vector<std::string>{"100000004", "100000001", "100000002"}));
  EXPECT_EQ(codes(merged), std::vector<std::string>{"100000003"});
  // Whose name wins depends on nameFromPeer: "Local" was not a peer's name and stays, while "Peer"
  // was and gives way to "Desk", which also clears the mark.
  EXPECT_EQ(acct[1].name, L"Local");
  EXPECT_TRUE(acct[1].favourite);
  EXPECT_EQ(acct[1].presence, 1);  // moved while presence is known: keeps its own
  EXPECT_EQ(acct[2].name, L"Desk");
  EXPECT_FALSE(acct[2].nameFromPeer);
  EXPECT_EQ(acct[0].presence, 2);
  for (const DeviceEntry& e : acct) EXPECT_TRUE(e.account);
  // Names are compared again after the move, with case ignored, so an entry that was fine before
  // the merge can lose its name because of the account's devices.
  EXPECT_EQ(merged[0].suspectKind, 2);  // "Laptop" repeats the account's "laptop"
  EXPECT_EQ(acct[0].name, L"laptop");   // the account's name is never withheld

  DeviceList again = {named("100000001", L"Local")};
  const DeviceList unknown =
      kelvaron::mergeAccountDevices(again, {accountDevice("100000001", "", true)}, "", {}, false);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].presence, 2);  // presence unknown: the account's word
}

}  // namespace
