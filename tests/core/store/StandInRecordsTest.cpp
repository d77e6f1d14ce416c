// Records a store hands out in place of a file it could not use: saving one of
// them later, once the file reads again elsewhere in the process, must never
// replace what the file holds.
#include <gtest/gtest.h>

#include "StoreFiles.h"
#include "core/store/AppLock.h"
#include "core/store/Settings.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using Json = nlohmann::json;

namespace {

TEST(StandInRecords, LockStandInIsNotSavedAfterAnotherLoadLiftedTheSuspension) {
  kvtest::TempDir dir;
  kvtest::LogCapture log;
  const std::wstring path = dir / L"lock.json";
  AppLock stored;
  stored.enabled = true;
  stored.on_start = false;
  stored.idle_minutes = 30;
  stored.verifier = make_lock_verifier(L"Lock-Pass-1");
  ASSERT_FALSE(stored.verifier.empty());
  ASSERT_TRUE(save_app_lock(path, stored));
  const std::string original = kvtest::read_file(path);

  AppLock stand_in;
  {
    kvtest::HeldFile held(path);
    ASSERT_TRUE(held.held());
    stand_in = load_app_lock(path);
    EXPECT_TRUE(stand_in.locked);
    ASSERT_TRUE(held.release());
  }
  // Another part of the program reads the file, which lifts the suspension.
  EXPECT_EQ(load_app_lock(path).verifier, stored.verifier);
  // The first caller still holds its stand-in and saves it after an attempt.
  stand_in.fails = 1;
  EXPECT_FALSE(save_app_lock(path, stand_in));
  EXPECT_EQ(kvtest::read_file(path), original);
  EXPECT_TRUE(check_lock_verifier(load_app_lock(path).verifier, L"Lock-Pass-1"));

  // A new password set on purpose replaces the lock settings.
  stand_in.verifier = make_lock_verifier(L"Lock-Pass-2");
  EXPECT_TRUE(save_app_lock(path, stand_in));
  EXPECT_TRUE(check_lock_verifier(load_app_lock(path).verifier, L"Lock-Pass-2"));
}

class StandInSettings : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_state_for_tests(); }
  void TearDown() override { reset_settings_state_for_tests(); }
  std::wstring path() const { return profile_ / L"settings.json"; }

  kvtest::LogCapture log_;
  kvtest::ProfileScope profile_;
};

TEST_F(StandInSettings, DefaultsOfAnUnreadableFileAreNotSavedOnceItReadsAgain) {
  const std::string original = R"({"port": 20000, "confirm_all": 0, "quality": 3, "allow_list_only": 1})";
  ASSERT_TRUE(kvtest::write_file(path(), original));
  Settings stand_in;
  {
    kvtest::HeldFile held(path());
    ASSERT_TRUE(held.held());
    uint8_t unreadable = 0;
    stand_in = load_settings(&unreadable);
    ASSERT_EQ(unreadable, 1);
    ASSERT_TRUE(held.release());
  }
  ASSERT_EQ(load_settings().port, 20000);  // elsewhere: the suspension is lifted
  stand_in.quality = 2;
  EXPECT_EQ(save_settings(stand_in), kSettingsUnreadable);
  EXPECT_EQ(kvtest::read_file(path()), original);
}

TEST_F(StandInSettings, DamagedContentWithoutACopyIsNeverOverwritten) {
  struct Case {
    const char* what;
    bool bad_is_folder;     // the copy cannot be made
    const char* earlier;    // damage met earlier in the process, already copied
  } cases[] = {
      {"the copy fails", true, nullptr},
      {"a second, different damage", false, "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_settings_state_for_tests();
    DeleteFileW((path() + L".bad").c_str());
    RemoveDirectoryW((path() + L".bad").c_str());
    if (c.earlier) {
      ASSERT_TRUE(kvtest::write_file(path(), c.earlier));
      load_settings();
      ASSERT_EQ(kvtest::read_file(path() + L".bad"), c.earlier);
    }
    if (c.bad_is_folder) {
      ASSERT_TRUE(CreateDirectoryW((path() + L".bad").c_str(), nullptr));
    }
    const std::string damaged = R"({"password_enc": "AQAAANCMnd8BFdERjHoAwE", "allow_list_only": 1,)";
    ASSERT_TRUE(kvtest::write_file(path(), damaged));
    const Settings s = load_settings();
    EXPECT_EQ(s.confirm_all, 1);
    EXPECT_EQ(save_settings(s), kSettingsUnreadable);
    EXPECT_EQ(kvtest::read_file(path()), damaged) << "the only copy of the user's settings";

    // Once the file is fixed by hand, saving resumes.
    ASSERT_TRUE(kvtest::write_file(path(), "{}"));
    EXPECT_EQ(save_settings(load_settings()), kSettingsSaved);
  }
  RemoveDirectoryW((path() + L".bad").c_str());
}

TEST_F(StandInSettings, ConfirmationForcedByDamageIsNotSavedAsTheUsersChoice) {
  ASSERT_TRUE(kvtest::write_file(path(), "[]"));
  Settings s = load_settings();
  EXPECT_EQ(s.confirm_all, 1) << "while the settings are unknown, every connection is confirmed";
  s.quality = 3;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  const Json doc = kvtest::read_json(path());
  EXPECT_EQ(doc["quality"], 3);
  EXPECT_EQ(doc["confirm_all"], 0);

  // The user turning the option on is saved as such.
  s = load_settings();
  s.confirm_all = 1;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  EXPECT_EQ(kvtest::read_json(path())["confirm_all"], 1);
}

}  // namespace
