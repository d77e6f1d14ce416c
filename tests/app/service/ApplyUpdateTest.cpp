// The update steps in process, with the record_args fixture standing in for
// the downloaded program and a recorded sleep in place of real pauses.
#include "app/shell/ApplyUpdate.h"

#include <shellapi.h>

#include "core/base/Text.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

std::wstring stand_in() { return kvtest::exe_dir() + L"\\record_args.exe"; }

// The real system but for the program file, the pauses (recorded, and
// moving a virtual clock) and, where a case says so, the process's rights.
struct RecordedSystem {
  std::vector<DWORD> sleeps;
  int64_t now = 0;
  bool elevated = true;
  bool local_system = false;
  ApplySystem system() {
    ApplySystem s = real_apply_system();
    s.own_path = [] { return stand_in(); };
    s.elevated = [this] { return elevated; };
    s.local_system = [this] { return local_system; };
    s.sleep = [this](DWORD ms) {
      sleeps.push_back(ms);
      now += ms;
    };
    s.clock = [this] { return now; };
    return s;
  }
};

std::vector<std::wstring> split(const std::string& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(utf8_to_wide(line).c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  LocalFree(argv);
  return out;
}

TEST(ApplyUpdate, AbsentSwitchAndTooFewArguments) {
  RecordedSystem fake;
  EXPECT_EQ(apply_update({L"k.exe", L"--tray"}, fake.system()), -1);
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update"}, fake.system()), 1);
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", L"C:\\t.exe"}, fake.system()), 1);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST(ApplyUpdate, ReplacesTheTargetAndRestartsItWithTheArgumentsAsTheyLeft) {
  kvtest::TempDir dir;
  const std::wstring target = dir / L"Kelvaron.exe";
  ASSERT_TRUE(kvtest::write_file(target, "old"));
  const std::wstring record = dir / L"args.txt";
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  RecordedSystem fake;
  // A process id of letters means no wait.
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"abc", L"a b", L"c", L"C:\\My Files\\", L""},
                         fake.system()),
            0);
  const int64_t deadline = now_ms() + 30000;
  while (!kvtest::file_exists(record) && now_ms() < deadline) Sleep(50);
  EXPECT_EQ(split(kvtest::read_file(record)),
            (std::vector<std::wstring>{target, L"a b", L"c", L"C:\\My Files\\", L""}));
  EXPECT_EQ(kvtest::file_size(target), kvtest::file_size(stand_in()));
}

TEST(ApplyUpdate, RestartArgumentsJoinByTheArgvRules) {
  const std::vector<std::wstring> none;
  EXPECT_EQ(join_restart_arguments(none.begin(), none.end()), L"");
  const std::vector<std::wstring> some{L"a b", L"c", L"say \"hi\"", L""};
  EXPECT_EQ(join_restart_arguments(some.begin(), some.end()), L"\"a b\" c \"say \\\"hi\\\"\" \"\"");
}

TEST(ApplyUpdate, AHeldTargetIsTriedTwentyTimesHalfASecondApart) {
  kvtest::TempDir dir;
  const std::wstring target = dir / L"Kelvaron.exe";
  kvtest::HeldFile held(target);
  ASSERT_TRUE(held.held());
  RecordedSystem fake;
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"0"}, fake.system()), 3);
  EXPECT_EQ(fake.sleeps, std::vector<DWORD>(19, 500));
}

TEST(ApplyUpdate, AFolderAsTargetFailsAndUnelevatedElevationNeedsTheVerifiedImage) {
  kvtest::TempDir dir;
  const std::wstring target = dir / L"Kelvaron.exe";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  {
    RecordedSystem fake;
    EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"0"}, fake.system()), 3);
    EXPECT_EQ(fake.sleeps.size(), 19u);
  }
  kvtest::LogCapture log;
  RecordedSystem fake;
  fake.elevated = false;
  // Wine cannot open the mapped image by its device path, so the pin fails
  // and elevation is refused after the first denied copy.
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"0"}, fake.system()), 3);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(log.count("update: the file to run elevated is not the verified one any more, update refused"), 1u);
}

TEST(ApplyUpdate, ADeniedCopyRunsThePinnedFileElevatedAndAnswersWithItsExitCode) {
  kvtest::TempDir dir;
  const std::wstring target = dir / L"Kelvaron.exe";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  const std::wstring record = dir / L"args.txt";
  kvtest::EnvOverride env(L"KELVARON_TEST_RECORD_ARGS", record);
  RecordedSystem fake;
  fake.elevated = false;
  ApplySystem system = fake.system();
  // Wine's mapped names cannot be opened, so the pin is the file opened as
  // the real pin keeps it: readable, and unchangeable while held.
  std::vector<std::wstring> pinned;
  system.pin = [&pinned](const std::wstring& path) {
    pinned.push_back(path);
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"abc", L"a b", L""}, system), 0);
  EXPECT_EQ(pinned, std::vector<std::wstring>{stand_in()});
  EXPECT_TRUE(fake.sleeps.empty());
  // The elevated run waits for nobody and gets the same restart arguments.
  EXPECT_EQ(split(kvtest::read_file(record)),
            (std::vector<std::wstring>{stand_in(), L"--apply-update", target, L"0", L"a b", L""}));

  // Its exit code is the step's answer: the stand-in gives 2 without a record file.
  kvtest::EnvOverride no_record(L"KELVARON_TEST_RECORD_ARGS", std::nullopt);
  EXPECT_EQ(apply_update({L"k.exe", L"--apply-update", target, L"0"}, system), 2);
}

class ApplyServiceUpdate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kvtest::write_file(target_, "old")); }
  kvtest::TempDir dir_;
  const std::wstring target_ = dir_ / L"Kelvaron.exe";
  const std::wstring backup_ = target_ + L".old";
};

TEST_F(ApplyServiceUpdate, RefusedOutsideTheSystemServiceUnlessDry) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", std::nullopt);
  RecordedSystem fake;
  EXPECT_EQ(apply_service_update(target_, fake.system()), 2);
  EXPECT_TRUE(kvtest::read_file(target_) == "old");
  EXPECT_FALSE(kvtest::file_exists(backup_));
}

TEST_F(ApplyServiceUpdate, ADryRunReplacesTheFileAndLeavesNoBackup) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  RecordedSystem fake;
  EXPECT_EQ(apply_service_update(target_, fake.system()), 0);
  EXPECT_EQ(kvtest::file_size(target_), kvtest::file_size(stand_in()));
  EXPECT_FALSE(kvtest::file_exists(backup_));
}

TEST_F(ApplyServiceUpdate, WithoutABackupNothingIsReplaced) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  ASSERT_TRUE(CreateDirectoryW(backup_.c_str(), nullptr));
  RecordedSystem fake;
  EXPECT_EQ(apply_service_update(target_, fake.system()), 4);
  EXPECT_TRUE(kvtest::read_file(target_) == "old");
}

TEST_F(ApplyServiceUpdate, AHeldTargetGivesUpAfterTheBudgetAndDropsTheBackup) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  kvtest::EnvOverride budget(L"KELVARON_APPLY_WAIT_MS", L"3000");
  kvtest::LogCapture log;
  // The new file cannot be read, so every copy over the target fails.
  const std::wstring fresh = dir_ / L"new.exe";
  kvtest::HeldFile held(fresh);
  ASSERT_TRUE(held.held());
  RecordedSystem fake;
  ApplySystem system = fake.system();
  system.own_path = [fresh] { return fresh; };
  EXPECT_EQ(apply_service_update(target_, system), 4);
  EXPECT_EQ(fake.sleeps, std::vector<DWORD>(10, 300));
  EXPECT_FALSE(kvtest::file_exists(backup_));
  EXPECT_TRUE(kvtest::read_file(target_) == "old");
  EXPECT_EQ(log.count("service update: cannot replace the program file ("), 1u);
}

TEST_F(ApplyServiceUpdate, ATargetInUseIsNotBackedUpSoNothingChanges) {
  kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
  kvtest::HeldFile held(target_);
  ASSERT_TRUE(held.held());
  RecordedSystem fake;
  EXPECT_EQ(apply_service_update(target_, fake.system()), 4);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_FALSE(kvtest::file_exists(backup_));
}

}  // namespace
}  // namespace kelvaron
