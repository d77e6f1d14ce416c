/*
 * Draws random values from the system generator and from replacement sources that fail or give
 * only zeros. The form of random_u32 with an output pointer reports a failure and leaves the value
 * alone, while the plain form returns a fallback. A replaced source stays in place between calls,
 * so the fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/base/Random.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"

using namespace kelvaron;

namespace {

bool failing_source(void*, size_t) { return false; }
bool zero_source(void* out, size_t length) {
  memset(out, 0, length);
  return true;
}

class RandomTest : public ::testing::Test {
 protected:
  void TearDown() override { set_random_source_for_tests(nullptr); }
};

TEST_F(RandomTest, SystemGeneratorGivesDistinctNonZeroValues) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) {
    uint32_t value = 0;
    ASSERT_TRUE(random_u32(&value));
    EXPECT_NE(value, 0u);
    seen.insert(value);
    const uint32_t plain = random_u32();
    EXPECT_NE(plain, 0u);
    seen.insert(plain);
  }
  // The 32 draws must give at least 31 distinct values, so one chance repeat is tolerated.
  EXPECT_GT(seen.size(), 30u);

  uint8_t bytes[64] = {};
  ASSERT_TRUE(random_bytes(bytes, sizeof bytes));
  // The array starts zeroed, so a call that wrote nothing would leave a count of 64.
  EXPECT_NE(std::count(bytes, bytes + sizeof bytes, 0), 64);
}

TEST_F(RandomTest, FailingGeneratorFailsSecretDrawsWithAnError) {
  set_random_source_for_tests(failing_source);
  kvtest::LogCapture log;
  uint32_t value = 77;
  EXPECT_FALSE(random_u32(&value));
  EXPECT_EQ(value, 77u) << "no guessable value is handed out";
  uint8_t bytes[16];
  EXPECT_FALSE(random_bytes(bytes, sizeof bytes));
  EXPECT_NE(log.text().find("[ERR] Random.cpp"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("system random generator failed"), std::string::npos);
}

TEST_F(RandomTest, PlainFormFallsBackWhenTheGeneratorFails) {
  set_random_source_for_tests(failing_source);
  kvtest::LogCapture log;
  // The fallback follows the clock: draws a millisecond apart differ, where a
  // fixed stand-in value would repeat.
  const uint32_t first = random_u32();
  // Read after the first draw, so once the clock has moved past this value the second draw falls
  // in a later millisecond.
  const int64_t drawn_at = now_ms();
  while (now_ms() == drawn_at) Sleep(1);
  EXPECT_NE(random_u32(), first);
  EXPECT_NE(log.text().find("system random generator failed"), std::string::npos) << log.text();
}

TEST_F(RandomTest, ZeroDrawBecomesOne) {
  set_random_source_for_tests(zero_source);
  uint32_t value = 0;
  ASSERT_TRUE(random_u32(&value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(random_u32(), 1u);
}

}  // namespace
