/*
 * Tests DeviceBook, the saved list of devices with names, favourites, groups and hidden codes,
 * against a real devices.json in a temporary directory. Changes go through one book, and the
 * result is read back from the raw file or through a second book, which shows what reached the
 * disk. The later tests damage the file or hold it open and follow the health state: a damaged
 * file is copied aside or the book turns read-only, while a file that is merely held refuses
 * changes until it opens again. clean_text, which tidies group names, is tested here as well.
 */
#include <gtest/gtest.h>

#include "core/store/DeviceBook.h"
#include "StoreFiles.h"
#include "core/base/Text.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::count_of;
using kvtest::read_json;
using kvtest::write_json;
using nlohmann::json;

namespace {

// Each of these lines marks a change of state. The tests count them to make sure that repeated
// calls in the same state do not fill the log.
constexpr const char* kCannotOpen = "devices.json cannot be opened; not saving the device list until it can";
constexpr const char* kOpenAgain = "devices.json can be opened again";

class DeviceBookTest : public ::testing::Test {
 protected:
  std::wstring path() const { return dir_ / L"devices.json"; }
  // Appends a blank line to the file: a later write by the book removes it,
  // so its presence proves the book did not write.
  void mark_file() const { ASSERT_TRUE(kvtest::write_file(path(), kvtest::read_file(path()) + "\n")); }
  // A book's own output does not end with a newline, so a final one can only come from mark_file.
  // Empty text counts as not marked.
  bool marked() const {
    const std::string text = kvtest::read_file(path());
    return !text.empty() && text.back() == '\n';
  }
  // Opens a new book on the same path, so the codes come from the disk and not from the memory of
  // the book under test.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const DeviceBook::Entry& e : DeviceBook(path()).snapshot()) out.push_back(e.code);
    return out;
  }

  kvtest::TempDir dir_;
  kvtest::LogCapture log_;
};

TEST_F(DeviceBookTest, AddNormalisesCodesAndWritesTheFile) {
  DeviceBook book(path());
  const int64_t before = wall_ms();
  // Blanks and dashes are removed before the digits are counted, so "123-456 789" is stored as
  // 123456789.
  EXPECT_EQ(book.add("123-456 789", "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4"), DeviceBook::AddResult::Added);
  EXPECT_EQ(book.add("12345678", "short"), DeviceBook::AddResult::InvalidCode);
  EXPECT_EQ(book.add("12345678a", "letter"), DeviceBook::AddResult::InvalidCode);
  EXPECT_EQ(book.add("1234567890", "long"), DeviceBook::AddResult::InvalidCode);
  // The same code with another name changes the existing entry, so the file below still has one
  // device.
  EXPECT_EQ(book.add("123456789", "Office"), DeviceBook::AddResult::Renamed);
  const json doc = read_json(path());
  ASSERT_EQ(doc["devices"].size(), 1u);
  const json& entry = doc["devices"][0];
  EXPECT_EQ(entry["code"], "123456789");
  EXPECT_EQ(entry["name"], "Office");
  EXPECT_GE(entry["added"].get<int64_t>(), before);
  // Fields at their default value are left out of the file.
  EXPECT_FALSE(entry.contains("fav"));
  EXPECT_FALSE(entry.contains("group"));
  EXPECT_EQ(doc["hidden"], json::array());
  EXPECT_EQ(doc["version"], 1);
  // rfind with position 0 can match only at the start, so this pins the first bytes of the file:
  // one-space indent and "added" as the first key.
  EXPECT_EQ(kvtest::read_file(path()).rfind("{\n \"devices\": [\n  {\n   \"added\": ", 0), 0u);
}

TEST_F(DeviceBookTest, AddingAKnownDeviceWritesOnlyWhenItWasHidden) {
  DeviceBook book(path());
  ASSERT_EQ(book.add("123456789", "Office"), DeviceBook::AddResult::Added);
  mark_file();
  // An empty name means that no name was given. It keeps "Office" rather than clearing it; rename
  // is the call that clears a name.
  EXPECT_EQ(book.add("123 456 789", ""), DeviceBook::AddResult::Kept);
  EXPECT_EQ(book.add("123456789", "Office"), DeviceBook::AddResult::Kept);
  EXPECT_TRUE(marked());

  // Removing a device that only the history knows hides it; adding it again
  // brings it back.
  ASSERT_TRUE(book.remove({"123456789", "555555555"}));
  EXPECT_TRUE(book.is_hidden("123456789"));
  EXPECT_TRUE(book.is_hidden("555555555"));
  EXPECT_FALSE(book.contains("123456789"));
  EXPECT_EQ(read_json(path())["hidden"], json({"123456789", "555555555"}));
  // Adding a hidden code takes it off the hidden list and stores an entry. unhide below only takes
  // the code off that list, which is why 123456789 is missing from the codes at the end.
  EXPECT_EQ(book.add("555-555-555", ""), DeviceBook::AddResult::Added);
  EXPECT_TRUE(book.unhide("123 456 789"));
  EXPECT_FALSE(book.unhide("123456789"));
  EXPECT_FALSE(book.unhide("12345"));
  EXPECT_EQ(read_json(path())["hidden"], json::array());
  EXPECT_EQ(codes(), std::vector<std::string>{"555555555"});
}

TEST_F(DeviceBookTest, RenameMatchesTheStoredCode) {
  DeviceBook book(path());
  ASSERT_EQ(book.add("123456789", "Old"), DeviceBook::AddResult::Added);
  EXPECT_FALSE(book.rename("123 456 789", "New"));  // callers pass the nine digits
  EXPECT_FALSE(book.rename("987654321", "New"));
  mark_file();
  // Renaming to the present name succeeds without writing, so true means that the name is as
  // asked, not that the file changed.
  EXPECT_TRUE(book.rename("123456789", "Old"));
  EXPECT_TRUE(marked());
  EXPECT_TRUE(book.rename("123456789", ""));
  EXPECT_EQ(DeviceBook(path()).name_of("123456789"), "");
}

TEST_F(DeviceBookTest, FavouritesAndGroups) {
  DeviceBook book(path());
  bool ok = false;
  // The result counts the devices changed, and ok tells separately whether the book could be
  // saved. The unknown code gets a new entry, while "bad" is skipped and is no error.
  EXPECT_EQ(book.set_fav({"111 111 111", "bad"}, true, &ok), 1u);
  EXPECT_TRUE(ok);
  mark_file();
  // Clearing the mark of an unknown device changes nothing, so no entry is made and nothing is
  // written.
  EXPECT_EQ(book.set_fav({"222222222"}, false, &ok), 0u);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(marked());
  EXPECT_EQ(book.set_fav({"111111111"}, false, &ok), 1u);

  // Groups are cut at 20 characters, not bytes; blanks around them go.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\xE7\xBB\x84";  // U+7EC4, three bytes each
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "\xE7\xBB\x84";
  // Thirty characters are 90 bytes here, and the stored group keeps 20 characters, or 60 bytes. A
  // cut at 20 bytes would split the seventh character.
  EXPECT_EQ(book.set_group({"111111111", "333333333"}, thirty, &ok), 2u);
  DeviceBook again(path());
  const std::vector<DeviceBook::Entry> entries = again.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].group, twenty);
  EXPECT_FALSE(entries[0].fav);
  EXPECT_EQ(entries[1].code, "333333333");
  EXPECT_EQ(entries[1].name, "");

  EXPECT_EQ(book.set_group({"333333333"}, "\x01\x02\x7F", &ok), 1u);  // only control characters: no group
  EXPECT_EQ(book.set_group({"444444444"}, "", &ok), 0u);
  // Index 1 is 333333333, whose group has just been cleared. Clearing the group of 444444444 added
  // no entry.
  EXPECT_FALSE(read_json(path())["devices"][1].contains("group"));
}

TEST(CleanTextTest, GroupNames) {
  // Control characters go before the ends are trimmed: " \x01 \x02 " first becomes three blanks
  // and then nothing. Blanks inside a name stay, so "Home  Office" keeps both.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Home  Office  ", "Home  Office"},
      {"a\tb\nc\x7F", "abc"},
      {std::string(25, 'x'), std::string(20, 'x')},
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {"ok\xFF rest", "ok"},       // a byte that cannot start a character ends the text
      {"ok\xE7\xBB", "ok"},        // a character cut short ends it too
      {" \x01 \x02 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST_F(DeviceBookTest, ReadingDropsInvalidCodesAndCleansGroups) {
  // Mixes good entries with ones of the wrong type or with a bad code. The bad ones are skipped
  // one by one and do not make the whole file count as damaged.
  ASSERT_TRUE(write_json(path(), {{"devices",
                                   {{{"code", "12345678x"}, {"name", "letters"}},
                                    {{"code", "111-111-111"}, {"name", "A"}, {"added", 5.9}, {"fav", 1},
                                     {"group", "  g\x01x  "}},
                                    "not an object",
                                    {{"code", "222222222"}, {"fav", true}}}},
                                  {"hidden", {"333 333 333", 7, "bad"}}}));
  DeviceBook book(path());
  EXPECT_EQ(book.health(), DeviceBook::Health::Ok);
  const std::vector<DeviceBook::Entry> entries = book.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, "111111111");
  // The stored 5.9 loses its fraction.
  EXPECT_EQ(entries[0].added, 5);
  EXPECT_FALSE(entries[0].fav);  // only a JSON boolean counts
  EXPECT_EQ(entries[0].group, "gx");
  EXPECT_TRUE(entries[1].fav);
  EXPECT_TRUE(book.is_hidden("333333333"));
  // Any change writes the whole cleaned list, so the entries skipped while reading are gone from
  // the file afterwards.
  ASSERT_TRUE(book.rename("111111111", "B"));
  const json doc = read_json(path());
  EXPECT_EQ(doc["devices"].size(), 2u);
  EXPECT_EQ(doc["devices"][0]["code"], "111111111");
  EXPECT_EQ(doc["hidden"], json({"333333333"}));
}

TEST_F(DeviceBookTest, DamagedFileIsCopiedAsideAndTheBookStartsOver) {
  // This is valid JSON, but "devices" is an object instead of an array, and that counts as damage
  // to the whole file.
  const std::string damaged = R"({"devices": {"code": "123456789"}})";
  ASSERT_TRUE(kvtest::write_file(path(), damaged));
  // An older copy is replaced, so the .bad file holds the latest damaged content.
  ASSERT_TRUE(kvtest::write_file(path() + L".bad", "older copy"));
  DeviceBook book(path());
  EXPECT_EQ(book.health(), DeviceBook::Health::StartedOver);
  EXPECT_TRUE(book.snapshot().empty());
  EXPECT_EQ(kvtest::read_file(path() + L".bad"), damaged);
  EXPECT_EQ(kvtest::read_file(path()), damaged);  // until the first change
  EXPECT_EQ(book.add("123456789", "New"), DeviceBook::AddResult::Added);
  EXPECT_EQ(read_json(path())["devices"][0]["name"], "New");
  // A successful save does not reset the state, so a caller can still learn that the old list was
  // lost.
  EXPECT_EQ(book.health(), DeviceBook::Health::StartedOver);
  EXPECT_EQ(count_of(log_.text(), "devices.json is damaged; kept as devices.json.bad, starting with an empty list"),
            1u);

  // The cases are text that does not parse, a top level that is not an object, and a hidden list
  // of the wrong type.
  for (const char* text : {"{", "[]", R"({"hidden": "123456789"})"}) {
    kvtest::TempDir other;
    ASSERT_TRUE(kvtest::write_file(other / L"devices.json", text));
    EXPECT_EQ(DeviceBook(other / L"devices.json").health(), DeviceBook::Health::StartedOver) << text;
  }
}

TEST_F(DeviceBookTest, DamagedFileThatCannotBeCopiedMakesTheBookReadOnly) {
  const std::string damaged = "not json";
  ASSERT_TRUE(kvtest::write_file(path(), damaged));
  // Holding the name of the copy makes the copying fail. Without a copy, writing devices.json
  // would destroy the one remaining version of the damaged content.
  kvtest::HeldFile holder(path() + L".bad");
  ASSERT_TRUE(holder.held());
  DeviceBook book(path());
  EXPECT_EQ(book.health(), DeviceBook::Health::ReadOnly);
  EXPECT_EQ(book.add("123456789", "x"), DeviceBook::AddResult::NotWritten);
  EXPECT_FALSE(book.remove({"123456789"}));
  bool ok = true;
  EXPECT_EQ(book.set_fav({"123456789"}, true, &ok), 0u);
  EXPECT_FALSE(ok);
  holder.release();
  // Freeing the copy's name does not help, because the copy is not tried again.
  EXPECT_EQ(book.health(), DeviceBook::Health::ReadOnly);  // for the rest of the run
  EXPECT_EQ(kvtest::read_file(path()), damaged);
  EXPECT_EQ(count_of(log_.text(), "devices.json is damaged and could not be copied aside (32); the device list is read-only"),
            1u)
      << log_.text();
}

TEST_F(DeviceBookTest, LockedFileRefusesChangesUntilItOpensAgain) {
  {
    DeviceBook writer(path());
    ASSERT_EQ(writer.add("111111111", "Kept"), DeviceBook::AddResult::Added);
  }
  // The file is not read here but at first use. That is why the book made before the hold still
  // finds the file closed to it.
  DeviceBook book(path());
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(book.contains("111111111"));
    EXPECT_EQ(book.health(), DeviceBook::Health::CannotOpen);
    EXPECT_EQ(book.add("222222222", "New"), DeviceBook::AddResult::NotWritten);
    EXPECT_FALSE(book.rename("111111111", "x"));
    EXPECT_FALSE(book.contains("222222222"));
  }
  // Several calls failed during the hold, but the line is logged once.
  EXPECT_EQ(count_of(log_.text(), kCannotOpen), 1u);
  EXPECT_EQ(count_of(log_.text(), kOpenAgain), 0u);
  // The book reads the file before it applies this change, so the new device joins 111111111
  // instead of replacing it.
  EXPECT_EQ(book.add("222222222", "New"), DeviceBook::AddResult::Added);
  EXPECT_EQ(count_of(log_.text(), kOpenAgain), 1u);
  EXPECT_EQ(book.health(), DeviceBook::Health::Ok);
  EXPECT_EQ(codes(), (std::vector<std::string>{"111111111", "222222222"}));
}

TEST_F(DeviceBookTest, FailedWriteUndoesTheChange) {
  // Unlike in the test before, this book has already loaded its list when the file is held, so
  // each change gets as far as the write and then has to be taken back from memory.
  DeviceBook book(path());
  ASSERT_EQ(book.add("111111111", "A"), DeviceBook::AddResult::Added);
  {
    kvtest::HeldFile holder(path());
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(book.add("222222222", "B"), DeviceBook::AddResult::NotWritten);
    EXPECT_FALSE(book.remove({"111111111"}));
    bool ok = true;
    EXPECT_EQ(book.set_group({"111111111", "333333333"}, "g", &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(book.rename("111111111", "Z"));
  }
  const std::vector<DeviceBook::Entry> entries = book.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[0].group, "");
  EXPECT_FALSE(book.is_hidden("111111111"));
  // One line for each of the four refused changes: add, remove, set_group and rename.
  EXPECT_EQ(count_of(log_.text(), "devices.json write failed; the change is dropped"), 4u);
}

}  // namespace
