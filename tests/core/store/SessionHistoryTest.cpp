/*
 * Runs SessionHistory on a history.json in a temporary folder and compares what it returns with
 * what is in the file. The file lists records oldest first, while recent() gives the newest first,
 * so many checks read one list from the back. An add is written out at once unless the file is
 * locked or is damaged and cannot be moved aside. In that case records wait in memory and join the
 * file after it becomes usable. The tests create such states with HeldFile and count the log lines
 * they cause.
 */
#include <gtest/gtest.h>

#include "core/store/SessionHistory.h"
#include "StoreFiles.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::count_of;
using kvtest::read_json;
using kvtest::write_json;
using nlohmann::json;

namespace {

// These log lines are compared word for word, so a change of wording in the store has to be
// repeated here. They are counted rather than just searched for, because a hold must be reported
// once and not on each add.
constexpr const char* kHeldOff =
    "history.json cannot be read (in use or no access); leaving it untouched, new records are kept in memory for now";
constexpr const char* kDamagedHeldOff =
    "history.json cannot be read (damaged); leaving it untouched, new records are kept in memory for now";
constexpr const char* kMovedAside = "history.json is damaged; moved it to history.json.bad and starting a new one";

// The start time doubles as the record's identity in the checks below. The defaults describe an
// authorised outgoing session, the kind that the limit on refused attempts leaves alone.
HistoryItem record(int64_t started, const std::string& target = "123456789", bool outgoing = true,
                   bool authorized = true) {
  HistoryItem h;
  h.started = started;
  h.target = target;
  h.outgoing = outgoing;
  h.authorized = authorized;
  return h;
}

std::vector<int64_t> starts(const std::vector<HistoryItem>& items) {
  std::vector<int64_t> out;
  for (const HistoryItem& h : items) out.push_back(h.started);
  return out;
}

// Reads the file itself and keeps its order, oldest first, which is the reverse of recent().
std::vector<int64_t> file_starts(const std::wstring& path) {
  std::vector<int64_t> out;
  const json doc = read_json(path);
  for (const json& s : doc["sessions"]) out.push_back(s["started"]);
  return out;
}

// Start times count up from first, so (100, 4) gives 100 to 103.
json sessions_file(int64_t first, int64_t count) {
  json sessions = json::array();
  for (int64_t i = 0; i < count; ++i) sessions.push_back({{"started", first + i}, {"reason", "closed"}});
  return {{"version", 1}, {"sessions", sessions}};
}

class SessionHistoryTest : public ::testing::Test {
 protected:
  std::wstring path() const { return dir_ / L"history.json"; }

  kvtest::TempDir dir_;
  kvtest::LogCapture log_;
};

// One object writes and a second one reads, so nothing can pass through memory. The duration is
// above the signed 32-bit maximum and the byte count needs 41 bits, so a narrowed number would
// break the comparison.
TEST_F(SessionHistoryTest, RecordsRoundTripThroughTheFile) {
  HistoryItem full;
  full.started = 1700000000123;
  full.duration = 4000000000u;
  full.outgoing = false;
  full.target = "10.0.0.7:19000";
  full.peer = "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4";
  full.fp = std::string(64, 'a');
  full.reason = kHistoryReasonLinkLost;
  full.detail = "lost";
  full.bytes = 1ull << 40;
  full.fps = 59;
  full.reconnects = 2;
  full.authorized = true;
  full.admitted = "temp_code+totp";
  HistoryItem bare = record(5);
  // The JSON library refuses to write invalid UTF-8 by default. The stray byte therefore has to be
  // replaced, or this one name would stop the file from being written.
  bare.peer = "bad \xFF utf8";
  {
    SessionHistory history(path());
    history.add(full);
    history.add(bare);
  }
  const std::string text = kvtest::read_file(path());
  // Searching backwards from position 0 can match only at the start, so this compares a prefix. It
  // fixes the one-space indent and the sorted keys.
  EXPECT_EQ(text.rfind("{\n \"sessions\": [\n  {\n   \"admitted\": \"temp_code+totp\",\n   \"authorized\": true,", 0), 0u)
      << text;
  const json doc = json::parse(text);
  // Empty optional texts are left out instead of being written as "".
  EXPECT_FALSE(doc["sessions"][1].contains("detail"));
  EXPECT_FALSE(doc["sessions"][1].contains("admitted"));
  EXPECT_EQ(doc["sessions"][0]["reason"], "link_lost");

  SessionHistory again(path());
  const std::vector<HistoryItem> back = again.recent(10);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], full);
  EXPECT_EQ(back[0].peer, "bad \xEF\xBF\xBD utf8");  // invalid UTF-8 written as U+FFFD
}

TEST_F(SessionHistoryTest, ReasonsAsWrittenAndAsRead) {
  // Reason 0 is written as "" and reads back as 0; other unknown values are
  // "unknown", which reads as "failed" as it always did.
  const std::pair<int32_t, const char*> written[] = {{kHistoryReasonNone, ""},           {kHistoryReasonClosed, "closed"},
                                                     {kHistoryReasonLocalClose, "local_close"}, {kHistoryReasonLinkLost, "link_lost"},
                                                     {kHistoryReasonUnauthorized, "unauthorized"}, {kHistoryReasonFailed, "failed"},
                                                     {9, "unknown"}};
  {
    SessionHistory history(path());
    for (const auto& [reason, text] : written) {
      HistoryItem h = record(reason);
      h.reason = reason;
      history.add(h);
    }
  }
  const json doc = read_json(path());
  for (size_t i = 0; i < std::size(written); ++i) EXPECT_EQ(doc["sessions"][i]["reason"], written[i].second);
  std::vector<int32_t> read_back;
  // Inserting at the front turns the newest-first list back into the order of writing. The value 9
  // was written as "unknown" and so comes back as 5, next to the real 5.
  for (const HistoryItem& h : SessionHistory(path()).recent(20)) read_back.insert(read_back.begin(), h.reason);
  EXPECT_EQ(read_back, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 5}));

  // Texts found in existing files must keep their meaning, including the two that carry extra
  // detail after the fixed words. A text that matches nothing reads as 5, while empty text and
  // values that are not text read as 0.
  const std::pair<json, int32_t> older[] = {
      {"unknown", 5},
      {"\xE4\xBC\x9A\xE8\xAF\x9D\xE7\xBB\x93\xE6\x9D\x9F", 1},                        // 会话结束
      {"\xE6\x9C\xAC\xE6\x9C\xBA\xE6\x96\xAD\xE5\xBC\x80", 2},                        // 本机断开
      {"\xE8\xBF\x9E\xE6\x8E\xA5\xE5\xB7\xB2\xE6\x96\xAD\xE5\xBC\x80", 3},            // 连接已断开
      {"\xE9\x87\x8D\xE8\xBF\x9E\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9A\xE8\xB6\x85\xE6\x97\xB6", 3},  // 重连失败：超时
      {"\xE6\x9C\xAA\xE6\x8E\x88\xE6\x9D\x83 (4)", 4},                                  // 未授权 (4)
      {"something else", 5},
      {"", 0},
      {3, 0},
      {nullptr, 0},
  };
  json sessions = json::array();
  for (const auto& [text, reason] : older) sessions.push_back({{"reason", text}});
  // Being last in the file, this record becomes items[0]. Its missing flags must read as true.
  sessions.push_back({{"started", 1}});  // no reason, "outgoing" or "authorized" at all
  ASSERT_TRUE(write_json(path(), {{"sessions", sessions}}));
  const std::vector<HistoryItem> items = SessionHistory(path()).recent(20);
  ASSERT_EQ(items.size(), std::size(older) + 1);
  for (size_t i = 0; i < std::size(older); ++i) {
    // The list is reversed: with 11 items, row 0 of the table is at index 10 and row 9 at index 1.
    EXPECT_EQ(items[items.size() - 1 - i].reason, older[i].second) << older[i].first.dump();
  }
  EXPECT_EQ(items[0].reason, 0);
  EXPECT_TRUE(items[0].outgoing);
  EXPECT_TRUE(items[0].authorized);
}

// The window is chosen by position before the entries are looked at. Of 250 positions 50 to 249
// remain, so the bad entry at 49 is never in question and the one at 60 costs a record.
TEST_F(SessionHistoryTest, KeepsTheLast200PositionsOfALongFile) {
  json doc = sessions_file(0, 250);
  doc["sessions"][60] = "not an object";
  doc["sessions"][49] = 7;
  ASSERT_TRUE(write_json(path(), doc));
  SessionHistory history(path());
  const std::vector<HistoryItem> items = history.recent(1000);
  ASSERT_EQ(items.size(), 199u);  // the hole at 60 is not filled from before position 50
  EXPECT_EQ(items.back().started, 50);
  EXPECT_EQ(items.front().started, 249);
}

// Two limits work together. Refused attempts have their own limit of 50, so the 51st pushes out
// only the oldest of its kind: 50 + 100 + 1 records become 150, and start time 0 is gone.
TEST_F(SessionHistoryTest, CapsAt200RecordsAnd50RefusedAttempts) {
  SessionHistory history(path());
  for (int i = 0; i < 50; ++i) history.add(record(i, "peer", false, false));  // refused attempts
  for (int i = 50; i < 150; ++i) history.add(record(i));
  history.add(record(150, "peer", false, false));
  std::vector<int64_t> kept = starts(history.recent(1000));
  EXPECT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept.back(), 1);  // the oldest refused attempt went, nothing else
  EXPECT_EQ(kept[1], 149);

  // Fifty more records reach exactly 200, and nothing is dropped yet.
  for (int i = 151; i < 201; ++i) history.add(record(i));
  kept = starts(history.recent(1000));
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back(), 1);
  history.add(record(201));  // the 201st record pushes out the oldest of any kind
  const std::vector<int64_t> in_file = file_starts(path());
  ASSERT_EQ(in_file.size(), 200u);
  EXPECT_EQ(in_file.front(), 2);
  EXPECT_EQ(in_file.back(), 201);
}

TEST_F(SessionHistoryTest, RecentTargetsAndRemove) {
  SessionHistory history(path());
  history.add(record(1, "111111111"));
  history.add(record(2, "222222222"));
  history.add(record(3, "111111111"));
  history.add(record(4, "333333333", true, false));  // not authorised
  history.add(record(5, "", true));
  history.add(record(6, "444444444", false));         // incoming
  history.add(record(7, "111111111"));
  // Only authorised outgoing records with a target count, and each target appears once with its
  // newest record. That leaves 7 for the first number and 2 for the second.
  EXPECT_EQ(starts(history.recent_targets()), (std::vector<int64_t>{7, 2}));
  EXPECT_EQ(starts(history.recent(2)), (std::vector<int64_t>{7, 6}));

  history.add(record(3, "111111111"));  // an equal twin of the third record
  // Of two equal records the newer goes. Had the older gone, the file would read 1, 2, 4, 5, 6, 7,
  // 3.
  EXPECT_EQ(history.remove(record(3, "111111111")), SessionHistory::RemoveResult::Removed);
  EXPECT_EQ(file_starts(path()), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // A record that does not exist is told apart from one that could not be removed because the
  // write failed.
  EXPECT_EQ(history.remove(record(8)), SessionHistory::RemoveResult::NotFound);
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    // The file was read already: a failed write puts the record back.
    EXPECT_EQ(history.remove(record(2, "222222222")), SessionHistory::RemoveResult::NotWritten);
    EXPECT_FALSE(history.clear());
  }
  // Neither the failed remove nor the failed clear may leave memory behind the file, so the seven
  // records are still there.
  EXPECT_EQ(starts(history.recent(3)), (std::vector<int64_t>{7, 6, 5}));
  EXPECT_EQ(history.size(), 7u);
  EXPECT_TRUE(history.clear());
  EXPECT_EQ(read_json(path()), json({{"sessions", json::array()}, {"version", 1}}));
}

// The constructor does not read the file. The lock is taken after it and still hides the four
// stored records, so only the three new ones are counted.
TEST_F(SessionHistoryTest, LockedFileKeepsRecordsInMemoryAndMergesThemInOrder) {
  ASSERT_TRUE(write_json(path(), sessions_file(100, 4)));
  SessionHistory history(path());
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    history.add(record(1));
    history.add(record(2));
    history.add(record(3));
    EXPECT_EQ(history.size(), 3u);
    // The record is in memory, yet removing it is refused while the stored part is unknown.
    EXPECT_EQ(history.remove(record(1)), SessionHistory::RemoveResult::NotWritten);
    EXPECT_EQ(history.size(), 3u);
  }
  EXPECT_EQ(file_starts(path()), (std::vector<int64_t>{100, 101, 102, 103}));
  // Asking for the size reads the file again and joins both parts, 4 + 3. The records kept in
  // memory go behind the stored ones although their start times are smaller: order follows
  // arrival, not time.
  EXPECT_EQ(history.size(), 7u);
  history.add(record(4));
  EXPECT_EQ(file_starts(path()), (std::vector<int64_t>{100, 101, 102, 103, 1, 2, 3, 4}));
  const std::string log = log_.text();
  EXPECT_EQ(count_of(log, kHeldOff), 1u) << log;
  EXPECT_EQ(count_of(log, "history.json readable again: 4 stored + 3 kept in memory"), 1u) << log;
}

// Valid JSON also counts as damaged if "sessions" is not an array or the root is not an object.
// The damaged file replaces an older .bad file.
TEST_F(SessionHistoryTest, DamagedFileIsMovedAside) {
  ASSERT_TRUE(kvtest::write_file(path(), R"({"sessions": {}})"));
  ASSERT_TRUE(kvtest::write_file(path() + L".bad", "older"));
  SessionHistory history(path());
  EXPECT_EQ(history.size(), 0u);
  EXPECT_FALSE(kvtest::file_exists(path()));
  EXPECT_EQ(kvtest::read_file(path() + L".bad"), R"({"sessions": {}})");
  history.add(record(1));
  EXPECT_EQ(file_starts(path()), std::vector<int64_t>{1});
  EXPECT_EQ(count_of(log_.text(), kMovedAside), 1u);

  for (const char* text : {"[]", "{", "\"text\""}) {
    kvtest::TempDir other;
    ASSERT_TRUE(kvtest::write_file(other / L"history.json", text));
    EXPECT_EQ(SessionHistory(other / L"history.json").size(), 0u);
    EXPECT_EQ(kvtest::read_file(other / L"history.json.bad"), text);
  }
}

// A missing "sessions" member is not damage. Reading alone must not rewrite the file either.
TEST_F(SessionHistoryTest, FileWithoutSessionsIsAnEmptyHistory) {
  ASSERT_TRUE(kvtest::write_file(path(), R"({"version": 1})"));
  SessionHistory history(path());
  EXPECT_EQ(history.size(), 0u);
  EXPECT_FALSE(kvtest::file_exists(path() + L".bad"));
  EXPECT_EQ(kvtest::read_file(path()), R"({"version": 1})");
}

// Holding the .bad file blocks the move. The damaged content then has to stay where it is, because
// writing the new records would destroy the only copy.
TEST_F(SessionHistoryTest, DamagedFileThatCannotBeMovedIsHeldOff) {
  const std::string damaged = R"({"sessions": 5})";
  ASSERT_TRUE(kvtest::write_file(path(), damaged));
  SessionHistory history(path());
  {
    kvtest::HeldFile holder(path() + L".bad");
    ASSERT_TRUE(holder.held());
    history.add(record(1));
    history.add(record(2));
    EXPECT_EQ(kvtest::read_file(path()), damaged);
  }
  // With the .bad file free again, this add first moves the damaged file, then joins the two
  // waiting records and its own. The log therefore speaks of 0 stored and 2 kept.
  history.add(record(3));
  EXPECT_EQ(file_starts(path()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(kvtest::read_file(path() + L".bad"), damaged);
  const std::string log = log_.text();
  EXPECT_EQ(count_of(log, kDamagedHeldOff), 1u) << log;
  EXPECT_EQ(count_of(log, kMovedAside), 1u);
  EXPECT_EQ(count_of(log, "history.json readable again: 0 stored + 2 kept in memory"), 1u);
}

TEST_F(SessionHistoryTest, ClearEndsAHold) {
  ASSERT_TRUE(kvtest::write_file(path(), R"({"sessions": "damaged"})"));
  SessionHistory history(path());
  kvtest::HeldFile holder(path() + L".bad");
  ASSERT_TRUE(holder.held());
  history.add(record(1));
  EXPECT_TRUE(history.clear());  // writes over the damaged file it could not move
  history.add(record(2));
  // Record 1 was waiting in memory and went with the clear; record 2 is written directly although
  // the .bad file is still held.
  EXPECT_EQ(file_starts(path()), std::vector<int64_t>{2});
}

}  // namespace
