/*
 * Checks how notice replies, links and seen lists are parsed, then runs a NoticeWatcher against a
 * local scripted HTTP server. The parsing tests work on literal input and need no server. The
 * fixture replaces the poll delays, so the first fetch comes after 10 ms and later ones come only
 * when a test calls check_now. Lists arrive through a signal while the test pumps the UI loop. The
 * number of recorded delays tells a test how far the watcher is: one is asked for at the start and
 * one more after a fetch has ended.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/notices/NoticeWatcher.h"
#include "core/signal/PollDelay.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

// The expectation is not fatal: a refused reply marks the test failed, prints the JSON and still
// returns whatever the parser left in the list.
std::vector<Notice> parsed(const json& reply) {
  std::vector<Notice> out;
  EXPECT_TRUE(parse_notices(reply.dump(), &out)) << reply.dump();
  return out;
}

TEST(Notices, CleanedFieldByField) {
  json many = json::array();
  // Twelve valid entries go in and the first ten stay, so index 9 holds id 10 and ids 11 and 12
  // are dropped.
  for (int i = 1; i <= 12; ++i) many.push_back({{"id", i}, {"title", "t" + std::to_string(i)}});
  const std::vector<Notice> ten = parsed({{"notices", many}});
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[9].id, 10);

  // Eleven entries, of which 11, 12 and 13 survive. An id has to be a positive JSON integer, so
  // 3.5 and "7" fail. An entry also needs a title or a body with something left in it: id 8 has
  // neither, and id 9 has a number for a title and only blanks for a body. One bad entry does not
  // spoil the rest of the list.
  const std::vector<Notice> list = parsed({{"notices",
                                            {{{"title", "no id"}},
                                             {{"id", 0}, {"title", "zero"}},
                                             {{"id", -5}, {"title", "negative"}},
                                             {{"id", 3.5}, {"title", "fraction"}},
                                             {{"id", "7"}, {"title", "text"}},
                                             {{"id", 8}},
                                             {{"id", 9}, {"title", 5}, {"body", "  "}},
                                             "not an object",
                                             {{"id", 11},
                                              {"title",
                                               "  A  title\x1B[1m that goes on and on well past forty characters"},
                                              {"body", "line one\r\nline\x07 two\n\n\n\nline three"},
                                              {"level", "Warning"},
                                              {"link", "http://example.com/x"}},
                                             {{"id", 12}, {"body", "only a body"}, {"level", "important"},
                                              {"link", "https://example.com/a?b=c#d"}},
                                             {{"id", 13}, {"title", "w"}, {"level", "warning"}, {"link", 5}}}}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 11);
  // Runs of blanks shrink to one and the escape byte goes, though the printable "[1m" behind it
  // stays. The text is then cut after 40 characters and ends in an ellipsis, which takes three
  // bytes in UTF-8.
  EXPECT_EQ(list[0].title, "A title[1m that goes on and on well past\xE2\x80\xA6");
  // CR LF becomes LF, the control character disappears, and four line feeds in a row shrink to
  // two, which leaves one blank line.
  EXPECT_EQ(list[0].body, "line one\nline two\n\nline three");
  EXPECT_EQ(list[0].level, "info") << "levels are matched exactly";
  EXPECT_EQ(list[0].link, "") << "only https links";
  EXPECT_EQ(list[1].title, "");
  EXPECT_EQ(list[1].level, "important");
  EXPECT_EQ(list[1].link, "https://example.com/a?b=c#d");
  EXPECT_EQ(list[2].level, "warning");

  // A missing member means an empty list and counts as success. A member of the wrong type, an
  // array at the top level and text that is not JSON are failures.
  std::vector<Notice> out;
  EXPECT_TRUE(parse_notices("{}", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(parse_notices(R"({"notices":{}})", &out));
  EXPECT_FALSE(parse_notices("[]", &out));
  EXPECT_FALSE(parse_notices("<html>", &out));
}

TEST(Notices, WebLinks) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/path?q=1#frag", true},
      {"https://example.com", true},
      {"http://example.com/path", false},
      {"https://user@example.com/", false},
      {"https:///path", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/\xC3\xA4", false},
      {"HTTPS://example.com", false},
      {"https://example.com/" + std::string(2028, 'a'), true},
      {"https://example.com/" + std::string(2029, 'a'), false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [link, ok] : cases) EXPECT_EQ(is_web_link(link), ok) << link.substr(0, 60);
}

TEST(Notices, SeenList) {
  // The repeated 5, the 0, the word and the number of 19 digits are dropped without ending the
  // parse, so the 7 behind them is still read.
  EXPECT_EQ(parse_seen_notices("5,5,0,abc,1234567890123456789,7"), (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(parse_seen_notices(""), (std::vector<int64_t>{}));
  // 18 digits still fit. A leading blank or sign drops the item, while a leading zero does not:
  // "08" reads as 8.
  EXPECT_EQ(parse_seen_notices("123456789012345678, 4,+5,-6,08"), (std::vector<int64_t>{123456789012345678, 8}));
  // An id already in the list moves to the end, which makes it the newest. The next line shows
  // that 0 changes nothing.
  EXPECT_EQ(add_seen_notice({5, 7}, 5), (std::vector<int64_t>{7, 5}));
  EXPECT_EQ(add_seen_notice({5, 7}, 0), (std::vector<int64_t>{5, 7}));
  std::vector<int64_t> fifty;
  std::string text;
  for (int64_t i = 1; i <= 60; ++i) {
    if (i <= 50) fifty.push_back(i);
    text += std::to_string(i) + ",";
  }
  // The list is full at 50, so adding 99 pushes out the oldest id, 1, and leaves 2 in front.
  std::vector<int64_t> more = add_seen_notice(fifty, 99);
  ASSERT_EQ(more.size(), 50u);
  EXPECT_EQ(more.front(), 2);
  EXPECT_EQ(more.back(), 99);
  // Parsing keeps the last 50 of the 60 ids, so 1 to 10 go and 11 comes first.
  const std::vector<int64_t> last = parse_seen_notices(text);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.front(), 11);
}

const std::string kRoute = "GET /api/v1/notices";

class NoticeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    ASSERT_TRUE(server_.ok()) << server_.error();
    // Every delay but the first becomes an hour, so no fetch repeats by itself during a test and
    // each further one is the test's own.
    set_poll_delay_for_tests([this](uint32_t ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(ms);
      return ms == kNoticesFirstFetchMs ? 10u : 3600000u;
    });
    connection_ = watcher_.notices.connect([this](std::vector<Notice> list) { lists_.push_back(std::move(list)); });
  }
  void TearDown() override {
    // The watcher stops before the hook goes, or it could arm a timer with the real delay. The
    // hook captures this fixture, so it must not stay set after the test.
    watcher_.stop();
    set_poll_delay_for_tests(nullptr);
  }
  // The lock is taken anew for each look and not held while the loop pumps; otherwise the delay
  // hook could not record the very entry being waited for.
  bool wait_rearms(size_t n) {
    return kvtest::pump_ui_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return delays_.size() >= n;
    });
  }

  kvtest::ApiServer server_;
  kvtest::LogCapture log_;
  // Guards delays_ only. lists_ is filled by the signal handler and read by the tests without a
  // lock.
  std::mutex mutex_;
  std::vector<uint32_t> delays_;
  NoticeWatcher watcher_;
  Connection connection_;
  std::vector<std::vector<Notice>> lists_;
};

TEST_F(NoticeWatcherTest, FetchesAfterStartAndReportsEachOutcome) {
  // One answer per fetch, in this order: a good list, two HTTP errors, an object where the list
  // should be, and an object without the member.
  server_.script(kRoute, json::array({{{"body", {{"notices", {{{"id", 4}, {"title", "Hello"}}}}}}},
                                      {{"status", 429}},
                                      {{"status", 404}, {"body", "{}"}},
                                      {{"body", {{"notices", {{"id", 1}}}}}},
                                      {{"body", "{}"}}}));
  watcher_.start(server_.base());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return lists_.size() >= 1; }));
  ASSERT_EQ(lists_[0].size(), 1u);
  EXPECT_EQ(lists_[0][0].title, "Hello");
  EXPECT_EQ(log_.count("notices: 1 active"), 1u);
  // The list may be delivered before the next delay is asked for, so seeing the list is not enough
  // to read delays_[1].
  ASSERT_TRUE(wait_rearms(2));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(delays_[0], kNoticesFirstFetchMs);
    EXPECT_EQ(delays_[1], kNoticesNextFetchMs);
  }
  // Waiting for the new delay after each call makes sure that one fetch is over before the next
  // begins, so the scripted answers are used one at a time.
  for (size_t n = 3; n <= 5; ++n) {
    ASSERT_TRUE(watcher_.check_now());
    ASSERT_TRUE(wait_rearms(n));
  }
  EXPECT_EQ(log_.count("notices: server unreachable, will retry later"), 1u);
  EXPECT_EQ(log_.count("notices: bad reply, will retry later"), 2u) << "404, and a notices member that is no list";
  EXPECT_EQ(lists_.size(), 1u) << "failures emit nothing";
  ASSERT_TRUE(watcher_.check_now());
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return lists_.size() >= 2; }));
  // The last answer, "{}", is a valid empty list and is reported, unlike the failures before it.
  EXPECT_TRUE(lists_[1].empty());
  EXPECT_FALSE(server_.requests(kRoute)[0]["headers"].contains("authorization"));
}

TEST_F(NoticeWatcherTest, StoppedFetchLogsAndArmsNothing) {
  server_.script(kRoute, json{{"delay_ms", 3000}, {"body", "{}"}});
  ASSERT_FALSE(watcher_.check_now()) << "no API base";
  watcher_.start(server_.base());
  // The UI loop runs the first fetch's timer; the log is polled between turns.
  bool fetching = false;
  // The predicate never holds, so each turn pumps for its full time and then looks at the server.
  // The counter keeps a fetch that never comes from hanging the test.
  for (int i = 0; i < 1500 && !fetching; ++i) {
    kvtest::pump_ui_until([] { return false; }, 20);
    fetching = !server_.requests(kRoute).empty();
  }
  ASSERT_TRUE(fetching);
  watcher_.stop();
  // Gives the stopped fetch time to post a late result, and the drain then runs whatever was
  // posted. Without both, the zero count below would prove little.
  Sleep(200);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(log_.count("notices:"), 0u);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(delays_.size(), 1u) << "only the first delay";
}

}  // namespace
