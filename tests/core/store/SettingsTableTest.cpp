// The table of settings against what reading and writing do with the file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store/Settings.h"
#include "core/store/SettingsInternal.h"
#include "core/store/SettingsTable.h"
#include "StoreFiles.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using Json = nlohmann::json;

namespace {

// Loading and saving remember things for the whole process, such as a suspended save. The state is
// therefore reset on both sides of each test, and the profile gives each test its own
// settings.json.
class SettingsTable : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_state_for_tests(); }
  void TearDown() override { reset_settings_state_for_tests(); }

  std::wstring path() const { return profile_ / L"settings.json"; }

  kvtest::ProfileScope profile_;
};

// Compares three lists in both directions: the rows of the table, the extra keys and the members
// really written. A new setting that is missing from one of them fails here by name.
TEST_F(SettingsTable, TableKnownKeysAndWrittenKeysAgree) {
  // Every secret set, so that every key this build writes is written.
  Settings s;
  s.password = "Fixed-Pass-2024";
  s.proxy_pass = "Proxy-Secret-77";
  s.totp = 1;
  s.totp_key = "JBSWY3DPEHPK3PXPJBSWY3DP";
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  const Json doc = kvtest::read_json(path());
  ASSERT_TRUE(doc.is_object());

  std::set<std::string> table;
  for (const SettingField& field : setting_fields()) {
    // insert() reports false for a key that is already in the set, which exposes a second row for
    // it.
    EXPECT_TRUE(table.insert(field.key).second) << field.key << " has two rows";
    EXPECT_TRUE(doc.contains(field.key)) << field.key << " is not written";
    EXPECT_TRUE(settings_detail::is_known_key(field.key)) << field.key;
  }
  std::set<std::string> extra;
  for (const char* key : settings_extra_keys()) {
    EXPECT_FALSE(table.count(key)) << key << " is both a row and an extra key";
    EXPECT_TRUE(settings_detail::is_known_key(key)) << key;
    extra.insert(key);
  }
  for (auto it = doc.begin(); it != doc.end(); ++it)
    EXPECT_TRUE(table.count(it.key()) || extra.count(it.key())) << it.key() << " is written but in no list";
  // Keys are compared whole and with case, so "PORT" and a longer form of a real key stay unknown.
  for (const char* unknown : {"zz_future", "", "PORT", "password_enc2"})
    EXPECT_FALSE(settings_detail::is_known_key(unknown)) << unknown;
}

// A row whose default its own rule does not accept would read back as
// something else from a file that leaves the key out.
TEST_F(SettingsTable, EmptyFileReadsAsTheRecordsDefaults) {
  ASSERT_TRUE(kvtest::write_file(path(), "{}"));
  const Settings read = load_settings();
  const Settings defaults;
  for (const SettingField& field : setting_fields()) {
    // The row holds a pointer to a member of one of several types. The generic lambda is compiled
    // for each, so one comparison serves them all.
    std::visit([&](auto member) { EXPECT_EQ(read.*member, defaults.*member) << field.key; }, field.member);
    // The default exists twice, in the record and in the row, and both must agree. For numbers the
    // row's rule must also return the default unchanged. Members of other types get only the
    // comparison above.
    if (const auto number = std::get_if<int32_t Settings::*>(&field.member)) {
      EXPECT_EQ(defaults.**number, field.number_default) << field.key;
      EXPECT_EQ(settle_number(field.rule, field.number_default), field.number_default) << field.key;
    } else if (const auto text = std::get_if<std::string Settings::*>(&field.member)) {
      EXPECT_EQ(defaults.**text, field.text_default) << field.key;
    }
  }
}

// The page's lists come from the rows' flags, for numbers, the port and texts.
TEST_F(SettingsTable, PageFlagsCompareAndCopyEveryKindOfField) {
  const Settings stored;
  // Each change has to pick a value that differs from the default, or settings_differ would have
  // nothing to find. The value is read back as text so that numbers and texts fit one table.
  struct Case {
    const char* name;
    void (*change)(Settings*);
    std::string (*value)(const Settings&);
    uint8_t flags;  // the flags that cover the field
  } cases[] = {
      {"port", [](Settings* s) { s->port = 20000; }, [](const Settings& s) { return std::to_string(s.port); },
       kSavedByPage},
      {"quality", [](Settings* s) { s->quality = 3; }, [](const Settings& s) { return std::to_string(s.quality); },
       kSavedByPage | kAppliesNextConnect},
      {"elevate", [](Settings* s) { s->elevate = 0; }, [](const Settings& s) { return std::to_string(s.elevate); },
       kSavedByPage | kKeptWhileControlled | kNeedsRestart},
      {"proxy_host", [](Settings* s) { s->proxy_host = "proxy.lan"; }, [](const Settings& s) { return s.proxy_host; },
       kSavedByPage | kKeptWhileControlled},
      {"hotkeys", [](Settings* s) { s->hotkeys = "cad=F9"; }, [](const Settings& s) { return s.hotkeys; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings changed = stored;
    c.change(&changed);
    // Flags are tried one at a time. With quality changed to 3, copying by kSavedByPage or
    // kAppliesNextConnect brings the stored value back, while the other two flags leave the 3
    // alone.
    for (const uint8_t flag : {kSavedByPage, kKeptWhileControlled, kAppliesNextConnect, kNeedsRestart}) {
      const bool covered = (c.flags & flag) != 0;
      EXPECT_EQ(settings_differ(changed, stored, flag), covered) << int(flag);
      Settings kept = changed;
      copy_settings(stored, &kept, flag);
      EXPECT_EQ(c.value(kept) == c.value(stored), covered) << "copying " << int(flag);
    }
  }
}

}  // namespace
