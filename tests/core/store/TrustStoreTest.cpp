/*
 * Drives a TrustStore against a real trust.json in a temporary directory and checks three things
 * side by side: what a call returns, what the store answers from memory, and what the file holds
 * afterwards. Tests seed the file before they construct the store and read it back after a change.
 * The tests of a locked or malformed file make reading fail first, so that changes queue in
 * memory, then make the file readable and call is_readable(), which reads it again and writes the
 * queued changes. The captured log shows how often the store reported each state.
 */
#include <gtest/gtest.h>

#include "StoreFiles.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::count_of;
using kvtest::read_json;
using kvtest::write_json;
using nlohmann::json;

namespace {

// Compared with the log as plain text, so it must match the store's message exactly. The tests
// count it to show that the message appears once per unreadable spell, not once per call.
constexpr const char* kUnreadable = "trust.json unreadable; not writing it, reading it again on next use";

// 64 hex digits and the terminator fill the 65 bytes exactly. fp(10) is 63 zeros followed by "a",
// so different small numbers give different fingerprints of equal length.
std::string fp(int i) {
  char text[65];
  snprintf(text, sizeof text, "%064x", i);
  return text;
}
// code(1) is "100000001", the key spelled out in the first malformed file further down.
std::string code(int i) { return std::to_string(100000000 + i); }

// Leaving out `granted` writes 0, which the store reads as first_seen, so an entry seeded this way
// counts as granted when it was first seen.
json entry(const std::string& key, const std::string& fingerprint, const std::string& name, int64_t first,
           int64_t last, int64_t granted = 0) {
  return {{"key", key},         {"fingerprint", fingerprint}, {"name", name},
          {"first_seen", first}, {"last_seen", last},         {"granted", granted}};
}

// Keeps the order of the list, so comparing the result checks both which keys are there and where
// each one stands.
std::vector<std::string> keys_of(const json& list) {
  std::vector<std::string> out;
  for (const json& e : list) out.push_back(e["key"]);
  return out;
}

// The file's times are in seconds. Tests take this before the call and compare with GE, because
// the clock may move on to the next second while the call runs.
int64_t now_s() { return wall_ms() / 1000; }

// Each test gets its own directory and log capture, so message counts and file contents do not
// carry over from one test to the next.
class TrustStoreTest : public ::testing::Test {
 protected:
  std::wstring path() const { return dir_ / L"trust.json"; }
  json file() const { return read_json(path()); }

  kvtest::TempDir dir_;
  kvtest::LogCapture log_;
};

TEST_F(TrustStoreTest, PinningAHost) {
  const int64_t before = now_s();
  {
    // The inner scope destroys this store before the file is examined, and the second store
    // further down can know the pin only from the disk.
    TrustStore store(path());
    EXPECT_EQ(store.note_host(code(1), fp(1), "Office"), kPinFirstContact);
    // An empty code answers kPinSame but stores nothing: the file is later found to hold a single
    // host.
    EXPECT_EQ(store.note_host("", fp(1), "x"), kPinSame);
    EXPECT_EQ(store.note_host(code(2), "", "x"), kPinRefused);  // nothing to pin
  }
  const std::string text = kvtest::read_file(path());
  // rfind with position 0 matches only at the start, so this is a prefix test. It fixes the layout
  // on disk: two-space indent, keys in alphabetical order, empty lists written as [].
  EXPECT_EQ(text.rfind("{\n  \"allowed\": [],\n  \"blocked\": [],\n  \"controllers\": [],\n  \"hosts\": [\n    {\n"
                       "      \"fingerprint\": \"",
                       0),
            0u)
      << text;
  const json host = json::parse(text)["hosts"][0];
  EXPECT_EQ(host["key"], code(1));
  EXPECT_EQ(host["name"], "Office");
  EXPECT_EQ(host["granted"], 0);
  EXPECT_GE(host["first_seen"].get<int64_t>(), before);
  // A first contact stamps both times with the same value.
  EXPECT_EQ(host["first_seen"], host["last_seen"]);
  EXPECT_EQ(json::parse(text)["hosts"].size(), 1u);

  TrustStore again(path());
  const std::vector<TrustStore::Entry> hosts = again.snapshot_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].granted, hosts[0].first_seen);  // "granted" 0 reads as first_seen
  std::string pinned;
  EXPECT_TRUE(again.pinned_fingerprint(code(1), &pinned));
  EXPECT_EQ(pinned, fp(1));
  EXPECT_FALSE(again.pinned_fingerprint(code(2), &pinned));
  // With an empty code the answer is false and the null output pointer does no harm.
  EXPECT_FALSE(again.pinned_fingerprint("", nullptr));
}

TEST_F(TrustStoreTest, SameFingerprintRefreshesAndAnotherOneChangesNothing) {
  // The times lie far in the past, so a refreshed last_seen stands out from an untouched
  // first_seen.
  ASSERT_TRUE(write_json(path(), {{"hosts", {entry(code(1), fp(1), "Old", 1000, 1000)}}}));
  TrustStore store(path());
  const int64_t before = now_s();
  // An empty name refreshes the time but keeps the stored "Old"; the non-empty name given below
  // replaces it.
  EXPECT_EQ(store.note_host(code(1), fp(1), ""), kPinSame);
  json host = file()["hosts"][0];
  EXPECT_EQ(host["name"], "Old");
  EXPECT_EQ(host["first_seen"], 1000);
  EXPECT_GE(host["last_seen"].get<int64_t>(), before);
  EXPECT_EQ(store.note_host(code(1), fp(1), "New"), kPinSame);
  EXPECT_EQ(file()["hosts"][0]["name"], "New");

  // The whole text is compared, so a refused fingerprint may not even move last_seen.
  const std::string pinned_file = kvtest::read_file(path());
  EXPECT_EQ(store.note_host(code(1), fp(2), "Impostor"), kPinRefused);
  EXPECT_EQ(kvtest::read_file(path()), pinned_file);

  store.forget_host(code(1));  // the user accepted the changed identity
  // The same fingerprint was refused above. It counts as a first contact now because forget_host
  // removed the pin, and the new entry stands in place of the old one, not beside it.
  EXPECT_EQ(store.note_host(code(1), fp(2), "Renewed"), kPinFirstContact);
  EXPECT_EQ(keys_of(file()["hosts"]), std::vector<std::string>{code(1)});
  EXPECT_EQ(file()["hosts"][0]["fingerprint"], fp(2));
}

TEST_F(TrustStoreTest, BlockingTakesNamesFromTheOtherListsAndRemovesThem) {
  // fp(1) stands in both lists under different names, which shows that "allowed" is asked before
  // "controllers". fp(9) is never blocked and has to survive.
  ASSERT_TRUE(write_json(path(), {{"allowed", {entry(fp(1), fp(1), "FromAllowed", 10, 10)}},
                                  {"controllers",
                                   {entry(fp(1), fp(1), "FromControllers", 10, 10),
                                    entry(fp(2), fp(2), "OnlyController", 10, 10), entry(fp(9), fp(9), "Stays", 1, 1)}},
                                  {"blocked", {entry(fp(3), fp(3), "Earlier", 100, 100, 100)}}}));
  TrustStore store(path());
  const int64_t before = now_s();
  EXPECT_TRUE(store.block(fp(1), ""));
  EXPECT_TRUE(store.block(fp(2), ""));
  EXPECT_TRUE(store.block(fp(3), ""));  // again: first_seen stays, the others move
  EXPECT_FALSE(store.block("", "x"));
  json doc = file();
  // A block that was already held keeps its place at the front, while new ones are appended in the
  // order they were made.
  EXPECT_EQ(keys_of(doc["blocked"]), (std::vector<std::string>{fp(3), fp(1), fp(2)}));
  EXPECT_EQ(doc["blocked"][1]["name"], "FromAllowed");
  EXPECT_EQ(doc["blocked"][1]["fingerprint"], fp(1));
  EXPECT_EQ(doc["blocked"][2]["name"], "OnlyController");
  EXPECT_EQ(doc["blocked"][0]["name"], "Earlier");
  EXPECT_EQ(doc["blocked"][0]["first_seen"], 100);
  EXPECT_GE(doc["blocked"][0]["last_seen"].get<int64_t>(), before);
  EXPECT_EQ(doc["blocked"][0]["granted"], doc["blocked"][0]["last_seen"]);
  EXPECT_EQ(doc["allowed"], json::array());
  EXPECT_EQ(keys_of(doc["controllers"]), std::vector<std::string>{fp(9)});

  EXPECT_TRUE(store.is_blocked(fp(2)));
  EXPECT_TRUE(store.unblock(fp(2)));
  EXPECT_FALSE(store.is_blocked(fp(2)));
  EXPECT_FALSE(store.is_blocked(""));
  EXPECT_EQ(keys_of(file()["blocked"]), (std::vector<std::string>{fp(3), fp(1)}));
}

TEST_F(TrustStoreTest, ReadingRules) {
  // "controllers" of the wrong type reads as an empty list, unlike "blocked", where a string makes
  // the file unreadable. Of the five hosts, the one without a fingerprint, the number 5 and the
  // one without a key are skipped; the last two stay.
  ASSERT_TRUE(write_json(path(), {{"controllers", "x"},
                                  {"hosts",
                                   {entry(code(1), "", "no fingerprint", 1, 1), 5, entry("", fp(1), "no key", 1, 1),
                                    {{"key", code(2)}, {"fingerprint", fp(2)}, {"first_seen", 7.9}, {"name", 3}},
                                    {{"key", code(3)}, {"fingerprint", fp(3)}, {"first_seen", 8}, {"granted", 9}}}}}));
  TrustStore store(path());
  const std::vector<TrustStore::Entry> hosts = store.snapshot_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].key, code(2));
  // 7.9 is cut to 7, and the missing "granted" follows it to 7. A missing last_seen becomes 0 and
  // a name that is not a string becomes empty.
  EXPECT_EQ(hosts[0].first_seen, 7);
  EXPECT_EQ(hosts[0].last_seen, 0);
  EXPECT_EQ(hosts[0].granted, 7);
  EXPECT_EQ(hosts[0].name, "");
  EXPECT_EQ(hosts[1].granted, 9);
  ASSERT_TRUE(store.block(fp(7), "n"));
  EXPECT_EQ(file()["controllers"], json::array());  // read as empty, written back as []
}

TEST_F(TrustStoreTest, HostListEvictsTheLeastRecentlySeen) {
  json hosts = json::array();
  // Host i was last seen at 1000 + i, apart from 300 and, below, 100, which share the lowest time,
  // 5. Both lie within the first 512, so both are read.
  for (int i = 0; i < 600; ++i) hosts.push_back(entry(code(i), fp(i), "", 1, i == 300 ? 5 : 1000 + i));
  hosts[100]["last_seen"] = 5;  // ties go to the earlier in the list
  ASSERT_TRUE(write_json(path(), {{"hosts", hosts}}));
  TrustStore store(path());
  EXPECT_EQ(store.snapshot_hosts().size(), kMaxTrustEntries);  // the first 512 are read
  // The 512 hosts read fill the list, so one must go. 100 and 300 tie at 5 and 100 stands earlier,
  // so it is evicted and the new host is appended at the end.
  EXPECT_EQ(store.note_host(code(1000), fp(1000), "new"), kPinFirstContact);
  const std::vector<std::string> keys = keys_of(file()["hosts"]);
  ASSERT_EQ(keys.size(), kMaxTrustEntries);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), code(100)), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), code(300)), 1);
  EXPECT_EQ(keys.back(), code(1000));
}

TEST_F(TrustStoreTest, FullBlockListRefusesANewBlockAndKeepsEveryOldOne) {
  json blocked = json::array();
  // Entry 7 has the oldest last_seen. It is the one that would go if blocks were evicted the way
  // hosts are.
  for (int i = 0; i < 512; ++i) blocked.push_back(entry(fp(i), fp(i), "", 1, i == 7 ? 2 : 100));
  ASSERT_TRUE(write_json(path(), {{"blocked", blocked}}));
  const std::string before = kvtest::read_file(path());
  TrustStore store(path());
  EXPECT_FALSE(store.block(fp(600), "513th"));
  EXPECT_FALSE(store.is_blocked(fp(600)));
  EXPECT_TRUE(store.is_blocked(fp(7)));  // the least recently seen block stays
  EXPECT_EQ(kvtest::read_file(path()), before);
  EXPECT_EQ(count_of(log_.text(), "the block list is full (512 entries)"), 1u) << log_.text();

  EXPECT_TRUE(store.block(fp(7), "again"));  // a block already held is refreshed
  EXPECT_TRUE(store.unblock(fp(8)));
  // Unblocking fp(8) left 511 entries, so the block refused before now fits and the list is back
  // at 512.
  EXPECT_TRUE(store.block(fp(600), "room now"));
  const std::vector<std::string> keys = keys_of(file()["blocked"]);
  EXPECT_EQ(keys.size(), kMaxTrustEntries);
  EXPECT_EQ(keys.back(), fp(600));
}

TEST_F(TrustStoreTest, ChangesMadeWhileLockedAreReplayedInOrder) {
  ASSERT_TRUE(write_json(path(), {{"hosts", {entry(code(1), fp(1), "Pinned", 1, 1), entry(code(2), fp(2), "", 1, 1)}},
                                  {"blocked", {entry(fp(50), fp(50), "Old block", 1, 1)}}}));
  TrustStore store(path());
  {
    // While the holder lives the store cannot read the file, so it knows neither its pins nor its
    // blocks. The end of the scope lets go of it.
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(store.snapshot_hosts().empty());
    // False says that the block has not reached the file, not that it was ignored: the next line
    // finds it in force.
    EXPECT_FALSE(store.block(fp(10), "A"));
    EXPECT_TRUE(store.is_blocked(fp(10)));  // in force in memory at once
    // The file may pin a code to another host: no answer, and no pin.
    EXPECT_EQ(store.note_host(code(1), fp(9), "Impostor"), kPinUnknown);
    EXPECT_EQ(store.note_host(code(3), fp(3), "New host"), kPinUnknown);
    EXPECT_FALSE(store.block(fp(11), "B"));
    store.forget_host(code(2));
    EXPECT_FALSE(store.is_readable());
  }
  // This call reads the file again and writes the queued changes, so it has to come before the
  // file is examined.
  EXPECT_TRUE(store.is_readable());
  const json doc = file();
  EXPECT_EQ(keys_of(doc["blocked"]), (std::vector<std::string>{fp(50), fp(10), fp(11)}));
  // code(2) is gone through the queued forget. code(3) is absent because a kPinUnknown answer
  // queues nothing, which is also why the log counts three changes: two blocks and one forget.
  EXPECT_EQ(keys_of(doc["hosts"]), (std::vector<std::string>{code(1)}));
  EXPECT_TRUE(store.is_blocked(fp(50)));
  EXPECT_EQ(store.note_host(code(1), fp(9), "Impostor"), kPinRefused);
  EXPECT_EQ(store.note_host(code(3), fp(3), "New host"), kPinFirstContact);
  const std::string log = log_.text();
  EXPECT_EQ(count_of(log, kUnreadable), 1u) << log;
  EXPECT_EQ(count_of(log, "trust.json readable again; applying 3 changes made meanwhile"), 1u) << log;
}

TEST_F(TrustStoreTest, QueuedChangesMergePerKeyAndReplayLikeTheirSequence) {
  ASSERT_TRUE(write_json(path(), {{"hosts", {entry(code(1), fp(1), "", 1, 1), entry(code(2), fp(2), "", 1, 1)}},
                                  {"allowed", {entry(fp(20), fp(20), "Allowed", 1, 1)}},
                                  {"blocked", {entry(fp(21), fp(21), "Was blocked", 1, 1)}}}));
  TrustStore store(path());
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    // Not knowing the file's pins: no answer, and nothing queued.
    EXPECT_EQ(store.note_host(code(1), fp(91), ""), kPinUnknown);
    // Forgetting first (a changed identity the user accepted) replaces the pin.
    store.forget_host(code(2));
    // With the forget already queued, whatever the file pins for this code no longer matters, so
    // the store can answer although it cannot read.
    EXPECT_EQ(store.note_host(code(2), fp(92), "Renewed"), kPinFirstContact);
    // Blocked and unblocked again: unblocked, and gone from "allowed" as the
    // block made it.
    store.block(fp(20), "");
    store.unblock(fp(20));
    // Unblocked and blocked again: blocked.
    store.unblock(fp(21));
    store.block(fp(21), "");
    store.block(fp(21), "Blocked again");
  }
  EXPECT_TRUE(store.is_readable());
  const json doc = file();
  ASSERT_EQ(keys_of(doc["hosts"]), (std::vector<std::string>{code(1), code(2)}));
  EXPECT_EQ(doc["hosts"][0]["fingerprint"], fp(1));
  EXPECT_EQ(doc["hosts"][1]["fingerprint"], fp(92));
  EXPECT_EQ(doc["allowed"], json::array());
  EXPECT_EQ(keys_of(doc["blocked"]), std::vector<std::string>{fp(21)});
  EXPECT_EQ(doc["blocked"][0]["name"], "Blocked again");
  // Seven queued calls merge into three changes, one each for code(2), fp(20) and fp(21).
  EXPECT_EQ(count_of(log_.text(), "applying 3 changes made meanwhile"), 1u) << log_.text();
}

TEST_F(TrustStoreTest, AFloodOfQueuedChangesNeverDropsABlock) {
  ASSERT_TRUE(write_json(path(), {{"version", 1}}));
  TrustStore store(path());
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    // The oldest change of all, and so the first to go if dropping went by age alone. It must
    // outlive the host changes queued after it.
    store.block(fp(1), "First");
    for (int i = 0; i < 1100; ++i) store.forget_host(code(i));
    store.block(fp(2), "Late");
    store.unblock(fp(2));
    store.block(fp(2), "Late again");
  }
  EXPECT_TRUE(store.is_readable());
  const json doc = file();
  // The 1024 places end up holding these two blocks and the 1022 newest forgets.
  EXPECT_EQ(keys_of(doc["blocked"]), (std::vector<std::string>{fp(1), fp(2)}));
  const std::string log = log_.text();
  // 1 + 1100 + 1 distinct keys into 1024 places: 78 host changes dropped.
  EXPECT_EQ(count_of(log, "trust.json still unreadable; dropping the oldest of 1024 unsaved changes"), 78u);
  EXPECT_EQ(count_of(log, "applying 1024 changes made meanwhile"), 1u);
}

TEST_F(TrustStoreTest, MalformedFilesAreUnreadableAndLeftAlone) {
  // A list that is an object, a string or null, a top level that is no object, and text cut short:
  // each makes the whole file unreadable instead of being read as empty.
  const char* files[] = {
      R"({"hosts": {"100000001": "x"}})",
      R"({"blocked": "x", "hosts": []})",
      R"({"blocked": null})",
      "[]",
      "{",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    kvtest::TempDir dir;
    const std::wstring file_path = dir / L"trust.json";
    ASSERT_TRUE(kvtest::write_file(file_path, text));
    TrustStore store(file_path);
    EXPECT_FALSE(store.is_readable());
    EXPECT_FALSE(store.block(fp(1), "held in memory"));
    EXPECT_TRUE(store.is_blocked(fp(1)));
    EXPECT_EQ(store.note_host(code(1), fp(1), ""), kPinUnknown);
    EXPECT_FALSE(store.is_readable());
    EXPECT_EQ(kvtest::read_file(file_path), text);
    // The unreadable file is not moved aside under another name either.
    EXPECT_FALSE(kvtest::file_exists(file_path + L".bad"));

    // Mended by hand: the held changes reach the file.
    ASSERT_TRUE(kvtest::write_file(file_path, R"({"blocked": [], "hosts": []})"));
    EXPECT_TRUE(store.is_readable());
    EXPECT_EQ(keys_of(read_json(file_path)["blocked"]), std::vector<std::string>{fp(1)});
    // note_host answered kPinUnknown while the file was malformed, so no host was held back for
    // it.
    EXPECT_EQ(read_json(file_path)["hosts"], json::array());
  }
  // The log belongs to the fixture and spans all rounds: one message per file, although several
  // calls met each unreadable file.
  EXPECT_EQ(count_of(log_.text(), kUnreadable), std::size(files));
}

TEST_F(TrustStoreTest, MissingFileIsAnEmptyStore) {
  TrustStore store(path());
  EXPECT_TRUE(store.is_readable());
  EXPECT_FALSE(store.is_blocked(fp(1)));
  // Asking does not create the file; the first change does.
  EXPECT_FALSE(kvtest::file_exists(path()));
  EXPECT_TRUE(store.block(fp(1), ""));
  EXPECT_EQ(file()["version"], 1);
}

}  // namespace
