/*
 * Checks which codes `query_presence` sends, which it takes from the reply, and how it sorts
 * failures into retry and refusal. Codes are brought to nine plain digits in both directions, and
 * what does not fit is dropped. The output list is replaced by each query that gets a reply list,
 * not added to.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/PresenceClient.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

class PresenceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  kvtest::ApiServer server_;
  kvtest::LogCapture log_;
};

TEST_F(PresenceClientTest, AsksForTheFirstFiftyValidCodesUnderASignature) {
  // Two unusable entries come first, one with a letter and one with only three digits. They must
  // not use up places among the fifty.
  std::vector<std::string> given{"12345678a", "1 2 3"};
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string code = std::to_string(100000000 + i);
    // Odd entries are written with separators, such as "100 000-001" for 100000001, and must be
    // sent as plain digits.
    given.push_back(i % 2 ? code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6) : code);
    if (want.size() < 50) want.push_back(code);
  }
  // 100000055 lies past the fifty codes asked for (100000000 to 100000049), so it must not come
  // out as online.
  server_.set({{"online", {"100000003", "100000055"}}});
  std::vector<std::string> online{"stale"};
  ASSERT_EQ(query_presence(server_.tls_base(), given, &online, nullptr), kPresenceDone) << log_.text();
  EXPECT_EQ(online, (std::vector<std::string>{"100000003"}));
  const auto seen = server_.requests("POST /api/v1/devices/presence");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["verdict"], "ok") << "the signed text and `codes` agree";
  EXPECT_EQ(kvtest::ApiServer::body_of(seen[0])["codes"], json(want));
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(PresenceClientTest, RepliesAndOutcomes) {
  // In the first list the spaced and the dashed code are accepted, while the number and the code
  // with a letter are skipped. In the second reply `online` is text instead of a list, which
  // counts as a retry despite its 200.
  server_.script("POST /api/v1/devices/presence",
                 json::array({{{"body", {{"online", {"123 456 789", 123456789, "12345678a", "987-654-321"}}}}},
                              {{"body", {{"online", "123456789"}}}},
                              {{"status", 429}},
                              {{"status", 503}},
                              {{"status", 403}, {"body", "banned\x01 device " + std::string(300, 'z')}}}));
  const std::vector<std::string> codes{"123456789", "987654321"};
  std::vector<std::string> online;
  EXPECT_EQ(query_presence(server_.base(), codes, &online, nullptr), kPresenceDone);
  EXPECT_EQ(online, (std::vector<std::string>{"123456789", "987654321"}));
  EXPECT_EQ(query_presence(server_.base(), codes, &online, nullptr), kPresenceRetry);
  EXPECT_TRUE(online.empty());
  EXPECT_EQ(log_.count("presence: server unreachable (http 200), will retry"), 1u);
  EXPECT_EQ(query_presence(server_.base(), codes, &online, nullptr), kPresenceRetry);
  EXPECT_EQ(query_presence(server_.base(), codes, &online, nullptr), kPresenceRetry);
  EXPECT_EQ(query_presence(server_.base(), codes, &online, nullptr), kPresenceRefused);
  EXPECT_EQ(log_.count("presence: server refused (http 403): banned device zzz"), 1u) << log_.text();
  EXPECT_EQ(log_.count(std::string(201, 'z')), 0u);

  // With no valid code there is nothing to ask, so the query is done. An empty base is a retry,
  // and a missing output pointer is refused.
  EXPECT_EQ(query_presence(server_.base(), {"12345678", "abc"}, &online, nullptr), kPresenceDone);
  EXPECT_EQ(query_presence("", codes, &online, nullptr), kPresenceRetry);
  EXPECT_EQ(query_presence(server_.base(), codes, nullptr, nullptr), kPresenceRefused);
  EXPECT_EQ(server_.requests("/api/v1/devices/presence").size(), 5u) << "nothing sent without valid codes";
}

}  // namespace
