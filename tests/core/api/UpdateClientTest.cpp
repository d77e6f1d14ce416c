/*
 * Checks the update path from the server's offer to the file on disk: comparing versions, reading
 * and shortening the reply, checking its signature, downloading with a digest check, and clearing
 * old downloads. The fixture installs the test server's key as the release key, so offers built by
 * `manifest` pass, and takes it away again after each test. Replies are queued in order and must
 * match the order of the checks. Downloads go to the `update` folder of the test profile.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "core/api/UpdateClient.h"
#include "core/base/Hash.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

// A well-formed digest for tests that look only at shape; the download test also uses it as a
// wrong one.
const std::string kSha(64, 'a');

// A manifest as the server publishes it, signed with the test server's key.
json manifest(const std::string& version, const std::string& sha256, const std::string& min_version = "",
              const std::string& url = "https://downloads.example/k.exe", const std::string& channel = "stable") {
  // The signature is made over channel, version, digest and minimum version. The address and notes
  // are not part of it; the signed digest is what ties the downloaded file to the offer.
  return {{"update", true},
          {"version", version},
          {"url", url},
          {"sha256", sha256},
          {"notes", "Fixes"},
          {"min_version", min_version},
          {"signature", kvtest::sign_update(channel, version, sha256, min_version)}};
}

TEST(UpdateVersions, ParsedAndCompared) {
  using V = std::array<uint32_t, 4>;
  // Parts that are absent or empty count as 0, so "1..5" gives 1, 0, 5, 0. Reading ends at the
  // first character that is neither digit nor dot, a fifth part is ignored, and a part is held at
  // 1000000.
  EXPECT_EQ(parse_version("1.2.3"), (V{1, 2, 3, 0}));
  EXPECT_EQ(parse_version("2.0-beta"), (V{2, 0, 0, 0}));
  EXPECT_EQ(parse_version("1..5"), (V{1, 0, 5, 0}));
  EXPECT_EQ(parse_version("1.2.3.4.5"), (V{1, 2, 3, 4}));
  EXPECT_EQ(parse_version("x1"), (V{0, 0, 0, 0}));
  EXPECT_EQ(parse_version("99999999"), (V{1000000, 0, 0, 0}));
  EXPECT_EQ(parse_version(""), (V{0, 0, 0, 0}));
  // Parts are compared as numbers; as text, "1.10" would sort below "1.9".
  EXPECT_EQ(compare_versions("1.10", "1.9"), 1);
  EXPECT_EQ(compare_versions("1.0", "1.0.0.0"), 0);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.1"), -1);
}

TEST(UpdateReplies, MalformedOffersAreRefused) {
  // A valid offer from which each bad case is made by changing a single field, so a refusal can be
  // put down to that field. The parser checks only the shape of the signature, not whether it was
  // made with the right key.
  json good{{"update", true}, {"version", "1.2.0"}, {"url", "https://d.example/k.exe"}, {"sha256", kSha},
            {"min_version", ""}, {"signature", std::string(128, 'B')}};
  UpdateInfo info;
  ASSERT_TRUE(parse_update_reply(good.dump(), &info));
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.signature, std::string(128, 'b')) << "lower-cased";

  // The long address has 8 + 2041 = 2049 characters and the long version 33. The minimum version
  // "1.3" is well-formed but higher than the offered 1.2.0, which would leave even the updated
  // program too old.
  const std::vector<std::pair<std::string, json>> bad = {
      {"version", ""},        {"version", "v1.2"},      {"version", std::string(33, '1')},
      {"url", "ftp://d/k"},   {"url", "https://" + std::string(2041, 'u')},
      {"sha256", "abc"},      {"sha256", std::string(64, 'g')},
      {"min_version", "1.3"}, {"min_version", "x"},      {"signature", std::string(127, 'b')},
      {"version", 12},
  };
  for (const auto& [key, value] : bad) {
    json reply = good;
    reply[key] = value;
    // Set before each call so that the check below proves the parser clears it on failure.
    info.available = true;
    EXPECT_FALSE(parse_update_reply(reply.dump(), &info)) << key << "=" << value.dump();
    EXPECT_FALSE(info.available);
  }
  EXPECT_FALSE(parse_update_reply("[1]", &info));
  EXPECT_FALSE(parse_update_reply("not json", &info));
  // A JSON object without an update is a valid answer: the call succeeds with nothing available.
  // `update` must be the boolean true, so the text "true" also means no update, and the missing
  // fields are then no fault.
  EXPECT_TRUE(parse_update_reply("{}", &info));
  EXPECT_FALSE(info.available);
  EXPECT_TRUE(parse_update_reply(R"({"update":"true","version":"9"})", &info));
  EXPECT_FALSE(info.available);
  json long_notes = good;
  long_notes["notes"] = std::string(5000, 'n');
  ASSERT_TRUE(parse_update_reply(long_notes.dump(), &info));
  // Overlong notes are cut to 4096 bytes; they do not spoil the offer.
  EXPECT_EQ(info.notes.size(), 4096u);
}

TEST(UpdateNotes, Shortened) {
  struct Case {
    std::string in;
    size_t lines;
    size_t chars;
    std::string out;
  };
  std::string cjk61, cjk60;
  for (int i = 0; i < 61; ++i) cjk61 += "\xE4\xB8\xAD";
  // 60 characters of three bytes each are 180 bytes. The limit of 60 therefore counts characters,
  // not bytes, and a cut must not split one.
  cjk60 = cjk61.substr(0, 180);
  // Both limits apply before the ellipsis is added, so it comes on top of them. A run of blank
  // lines shrinks to one, which counts as a line: "line", a blank and "next" exceed two lines, and
  // the blank left at the end is trimmed. With 4 characters "abc def" is cut to "abc " and loses
  // its space. A lone carriage return is a line break, a tab becomes a space, and other control
  // bytes vanish.
  const Case cases[] = {
      {"a\r\n\r\n\r\nb\n", 40, 2000, "a\n\nb"},
      {"one\ntwo\nthree", 2, 100, "one\ntwo\xE2\x80\xA6"},
      {cjk61, 1, 60, cjk60 + "\xE2\x80\xA6"},
      {"\n\n  \nx\ty\x01z  \r\r\n", 10, 100, "x yz"},
      {"a\rb\r\nc", 10, 100, "a\nb\nc"},
      {"abc def", 1, 4, "abc\xE2\x80\xA6"},
      {"", 3, 3, ""},
      {"line\n\n\nnext", 2, 100, "line\xE2\x80\xA6"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_update_notes(c.in, c.lines, c.chars), c.out) << c.in;
}

class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    const std::string key = kvtest::update_key_hex();
    // Checked before the key is installed, so a key of the wrong length stops the test here
    // instead of failing later as a bad signature.
    ASSERT_EQ(key.size(), 128u);
    set_release_key_for_tests(key);
  }
  // The key outlives the fixture, so without this it would carry over into later tests.
  void TearDown() override { set_release_key_for_tests(""); }
  // An empty channel is sent as `stable`, as the recorded queries further down show.
  UpdateCheck check(const std::string& running, UpdateInfo* info, const std::string& channel = "") {
    return check_update(server_.base(), channel, running, info, nullptr);
  }

  kvtest::ApiServer server_;
  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
};

// The key an update must be signed with is an input of the build: this test
// build was given a key of its own, whose private half lies beside the build.
TEST_F(UpdateClientTest, AManifestSignedWithTheBuildsKeyByTheScriptIsTaken) {
  // The path comes from the environment, so the test fails here when it is started without that
  // variable.
  const std::string pem = get_env("KELVARON_UPDATE_SIGNING_PEM");
  ASSERT_FALSE(pem.empty()) << "CTest names the build's signing key";
  set_release_key_for_tests("");  // the key the build was given
  const std::string sha = sha256_hex("payload", 7);
  json offer = manifest("1.2.0", sha, "1.1");
  // Replaces the test server's signature that `manifest` put in, since the build's own key is in
  // force now.
  offer["signature"] = kvtest::sign_update_with(pem, "stable", "1.2.0", sha, "1.1");
  ASSERT_EQ(offer["signature"].get<std::string>().size(), 128u);
  server_.script("GET /api/v1/update", json{{"body", offer}});
  UpdateInfo info;
  ASSERT_EQ(check("1.0.0", &info), UpdateCheck::ok);
  EXPECT_TRUE(info.available);
  // The minimum version 1.1 is above the running 1.0.0, which makes the update required.
  EXPECT_TRUE(info.required);

  // The same offer signed with another key (the test server's).
  server_.script("GET /api/v1/update", json{{"body", manifest("1.2.0", sha, "1.1")}});
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::rejected);
  EXPECT_EQ(log_.count("update: 1.2.0 is not signed with the release key, ignoring it"), 1u);
}

TEST_F(UpdateClientTest, OnlyOffersSignedWithTheReleaseKeyAreTaken) {
  const std::string sha = sha256_hex("payload", 7);
  json tampered = manifest("1.2.0", sha);
  std::string changed = sha;
  // Swaps one digit for a different one. The digest stays well-formed, so the offer passes the
  // parser and only the signature check can refuse it.
  changed[10] = changed[10] == '0' ? '1' : '0';
  tampered["sha256"] = changed;
  json not_hex = manifest("1.2.0", sha);
  not_hex["signature"] = std::string(128, 'x');
  json same_version = manifest("1.0.0", sha);
  // A signature that was not made with any key. It would be rejected if it were checked, so an
  // `ok` for this offer shows that an equal version ends the check first.
  same_version["signature"] = std::string(128, '0');
  json upper = manifest("1.3.0", sha);
  // The digest is sent in upper case while its signature was made over the lower-case form, so the
  // client has to lower it before checking.
  upper["sha256"] = [&] {
    std::string u = sha;
    for (char& c : u) c = static_cast<char>(toupper(c));
    return u;
  }();
  // Seven replies for the seven checks below. The last is signed for `beta` and passes only if the
  // client checks it with the channel it asked for.
  server_.script("GET /api/v1/update", json::array({{{"body", manifest("1.2.0", sha)}},
                                                    {{"body", tampered}},
                                                    {{"body", not_hex}},
                                                    {{"body", same_version}},
                                                    {{"body", manifest("1.2.0", sha, "1.0.1")}},
                                                    {{"body", upper}},
                                                    {{"body", manifest("2.0.0", sha, "", "https://x/y", "beta")}}}));
  UpdateInfo info;
  ASSERT_EQ(check("1.0.0", &info), UpdateCheck::ok) << log_.text();
  EXPECT_TRUE(info.available);
  EXPECT_FALSE(info.required);
  EXPECT_EQ(info.version, "1.2.0");
  EXPECT_EQ(info.sha256, sha);

  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::rejected);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(log_.count("update: 1.2.0 is not signed with the release key, ignoring it"), 1u);
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::rejected) << "a signature that is not hex is unsigned";
  EXPECT_EQ(log_.count("update: 1.2.0 is not signed with the release key, ignoring it"), 2u);
  // A signature of the right length with wrong characters must be logged as unsigned, not as a
  // malformed reply.
  EXPECT_EQ(log_.count("malformed"), 0u);

  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::ok) << "nothing newer: the signature is not even looked at";
  EXPECT_FALSE(info.available);
  EXPECT_TRUE(info.version.empty());

  ASSERT_EQ(check("1.0.0", &info), UpdateCheck::ok);
  // 1.0.1 is the minimum and 1.0.0 is running, so this offer is required where the first was not.
  EXPECT_TRUE(info.required);
  ASSERT_EQ(check("1.0.0", &info), UpdateCheck::ok) << "upper-case digits are signed lower-cased";
  EXPECT_EQ(info.sha256, sha);
  ASSERT_EQ(check("1.0.0", &info, "beta"), UpdateCheck::ok) << "the channel is part of the signed text";
  EXPECT_EQ(info.version, "2.0.0");

  const auto seen = server_.requests("GET /api/v1/update");
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0]["query"], "channel=stable&version=1.0.0");
  EXPECT_EQ(seen[6]["query"], "channel=beta&version=1.0.0");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(UpdateClientTest, CheckOutcomesByStatusAndShape) {
  // The last body is 70000 spaces followed by `{}`. That is valid JSON meaning no update, so only
  // the size limit can make the check fail.
  server_.script("GET /api/v1/update", json::array({{{"status", 503}},
                                                    {{"status", 404}, {"body", "{}"}},
                                                    {{"body", "[1,2]"}},
                                                    {{"body", json{{"update", false}}}},
                                                    {{"body", std::string(70000, ' ') + "{}"}}}));
  UpdateInfo info;
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::unreachable);
  // A 404 is an answer from the server and counts as rejected, while the 503 before it counts as
  // unreachable.
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::rejected);
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::rejected);
  EXPECT_EQ(log_.count("update: malformed reply (5 bytes)"), 1u);
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::ok);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(check("1.0.0", &info), UpdateCheck::unreachable) << "a reply above 64 KiB";
  // An empty base, a malformed or empty running version and a missing output are rejected before a
  // request is made, so the count stays at five.
  EXPECT_EQ(check_update("", "", "1.0.0", &info, nullptr), UpdateCheck::rejected);
  EXPECT_EQ(check("v1", &info), UpdateCheck::rejected);
  EXPECT_EQ(check("", &info), UpdateCheck::rejected);
  EXPECT_EQ(check_update(server_.base(), "", "1.0.0", nullptr, nullptr), UpdateCheck::rejected);
  EXPECT_EQ(server_.requests("GET /api/v1/update").size(), 5u);
}

TEST_F(UpdateClientTest, DownloadPathsKeepTheVersionDigits) {
  // The version is kept up to the first character that is neither digit nor dot, and dots at the
  // end are dropped. If nothing is left, the name falls back to `new`. This keeps text from the
  // server out of the file name.
  EXPECT_EQ(update_download_path("2.1.0-rc1"), profile_ / L"update\\Kelvaron-2.1.0.exe");
  EXPECT_EQ(update_download_path("beta"), profile_ / L"update\\Kelvaron-new.exe");
  EXPECT_EQ(update_download_path("..."), profile_ / L"update\\Kelvaron-new.exe");
  EXPECT_EQ(update_download_path("3..4."), profile_ / L"update\\Kelvaron-3..4.exe");
  EXPECT_TRUE(GetFileAttributesW((profile_ / L"update").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(UpdateClientTest, DownloadIsVerifiedBeforeItTouchesTheDisk) {
  // The first payload comes without a length, the second announces 300 MiB but holds 100000 bytes,
  // and the third is cut short of its size.
  const json no_length = server_.payload({{"name", "a"}, {"size", 300000}, {"length", false}});
  const json huge = server_.payload({{"name", "b"}, {"size", 100000}, {"announce", 300ll << 20}});
  const json cut = server_.payload({{"name", "c"}, {"size", 100000}, {"cut", 1000}});
  const std::wstring dest = update_download_path("2.0");
  // The `.part` file beside the target must be gone after a good download as well as after a
  // digest mismatch.
  const std::wstring part = dest + L".part";

  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ASSERT_TRUE(download_update(server_.base() + "/download/a", dest, no_length["sha256"], nullptr,
                              [&](uint64_t got, uint64_t total) { calls.push_back({got, total}); }))
      << log_.text();
  EXPECT_EQ(kvtest::file_size(dest), 300000);
  EXPECT_FALSE(kvtest::file_exists(part));
  ASSERT_FALSE(calls.empty());
  // A total of 0 stands for an unknown length, so a progress display must not divide by it.
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>{300000, 0}));
  EXPECT_TRUE(file_matches_sha256(dest, no_length["sha256"]));

  // Removes the good file so that the later check for `dest` shows that none of the failed
  // downloads left one.
  ASSERT_TRUE(DeleteFileW(dest.c_str()));
  calls.clear();
  EXPECT_FALSE(download_update(server_.base() + "/download/b", dest, huge["sha256"], nullptr,
                               [&](uint64_t got, uint64_t total) { calls.push_back({got, total}); }));
  EXPECT_TRUE(calls.empty()) << "refused at the first chunk";
  EXPECT_EQ(log_.count("update: download failed status=0 bytes=0"), 1u) << log_.text();

  EXPECT_FALSE(download_update(server_.base() + "/download/c", dest, cut["sha256"], nullptr, nullptr));
  EXPECT_FALSE(download_update(server_.base() + "/download/missing", dest, cut["sha256"], nullptr, nullptr));
  EXPECT_EQ(log_.count("update: download failed status=404"), 1u);

  // The transfer itself succeeds here; only the digest is wrong, so the complete data has to be
  // thrown away.
  EXPECT_FALSE(download_update(server_.base() + "/download/a", dest, kSha, nullptr, nullptr));
  EXPECT_EQ(log_.count("update: SHA-256 mismatch, discarding " + server_.base() + "/download/a"), 1u);
  EXPECT_FALSE(kvtest::file_exists(dest));
  EXPECT_FALSE(kvtest::file_exists(part));
  EXPECT_FALSE(download_update(server_.base() + "/download/a", dest, "not a digest", nullptr, nullptr));

  HttpCancel cancel;
  cancel.cancel();
  // The digest is the right one, so the failure can only come from the cancel.
  EXPECT_FALSE(download_update(server_.base() + "/download/a", dest, no_length["sha256"], &cancel, nullptr));
}

TEST_F(UpdateClientTest, FileDigestRecheck) {
  const std::wstring path = profile_ / L"file.bin";
  ASSERT_TRUE(kvtest::write_file(path, "content"));
  const std::string sha = sha256_hex("content", 7);
  std::string upper = sha;
  // The digest must match in either letter case.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(file_matches_sha256(path, sha));
  EXPECT_TRUE(file_matches_sha256(path, upper));
  // Same length with only the last letter changed, so a check by size would not notice.
  ASSERT_TRUE(kvtest::write_file(path, "contenT"));
  EXPECT_FALSE(file_matches_sha256(path, sha));
  EXPECT_FALSE(file_matches_sha256(profile_ / L"missing.bin", sha));
  EXPECT_FALSE(file_matches_sha256(path, "xyz"));
  ASSERT_TRUE(kvtest::write_file(path, ""));
  // An empty file is not an error: it matches the digest of empty input.
  EXPECT_TRUE(file_matches_sha256(path, sha256_hex("", 0)));
}

TEST_F(UpdateClientTest, OldDownloadsGoTheKeptOneStays) {
  const std::wstring folder = profile_ / L"update";
  update_download_path("1");  // makes the folder
  // The names differ in letter case and ending. Finished and partial downloads have to go, while a
  // text file with the same prefix and a program with another name stay.
  for (const wchar_t* name : {L"Kelvaron-1.0.exe", L"kelvaron-1.1.EXE", L"Kelvaron-1.2.exe.part", L"Kelvaron-2.0.exe",
                              L"Kelvaron-notes.txt", L"Other.exe"}) {
    ASSERT_TRUE(kvtest::write_file(folder + L"\\" + name, "x"));
  }
  // A folder whose name fits the pattern must be left alone.
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\Kelvaron-dir.exe").c_str(), nullptr));
  // The file to keep is given in upper case although it was created in mixed case. Windows treats
  // both as the same file, so an exact comparison would delete the download that is about to be
  // used.
  remove_old_downloads(folder + L"\\KELVARON-2.0.EXE");
  for (const wchar_t* gone : {L"Kelvaron-1.0.exe", L"kelvaron-1.1.EXE", L"Kelvaron-1.2.exe.part"}) {
    EXPECT_FALSE(kvtest::file_exists(folder + L"\\" + gone)) << kelvaron::wide_to_utf8(gone);
  }
  for (const wchar_t* kept : {L"Kelvaron-2.0.exe", L"Kelvaron-notes.txt", L"Other.exe", L"Kelvaron-dir.exe"}) {
    // Asks for attributes because one of the kept entries is a folder, not a file.
    EXPECT_NE(GetFileAttributesW((folder + L"\\" + kept).c_str()), INVALID_FILE_ATTRIBUTES)
        << kelvaron::wide_to_utf8(kept);
  }
  EXPECT_EQ(log_.count("update: removed an old download Kelvaron-1.0.exe"), 1u) << log_.text();
}

}  // namespace
