// Ctrl+Alt+Del: the services policy opened for exactly one SendSAS call and
// put back afterwards, also after a process died in the call; and the six keys
// where SendSAS cannot be used (under Wine, for real, seen by a low-level hook).
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "host/input/InputInjector.h"
#include "host/sas/SecureAttention.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using kelvaron::SasSystem;

// The tests use this key of their own under HKEY_LOCAL_MACHINE, passed in through the policy's key
// field. Writing below that root needs administrator rights.
const std::wstring kKey = L"SOFTWARE\\KelvaronTests\\SasPolicy";

// Type and raw bytes are kept together, so a value that is not a DWORD can be compared exactly,
// embedded zeros included.
struct RegValue {
  DWORD type = 0;
  std::string bytes;
};

// Gives nullopt both for a missing key and for a missing value, so a caller cannot tell the two
// apart by this result.
std::optional<RegValue> read_value() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegValue v;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size; the second one fills a string of
  // that length.
  LSTATUS s = RegQueryValueExW(key, kelvaron::kSasPolicyValue, nullptr, &v.type, nullptr, &size);
  if (s == ERROR_SUCCESS) {
    v.bytes.assign(size, '\0');
    s = RegQueryValueExW(key, kelvaron::kSasPolicyValue, nullptr, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size);
  }
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// RegSetKeyValueW creates the key when it is missing, which the cases need after deleting it. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void write_value(DWORD type, const std::string& bytes) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey.c_str(), kelvaron::kSasPolicyValue, type, bytes.data(),
                            static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// The explicit length keeps the zero bytes: dword(2) is 02 00 00 00, as the registry stores it.
std::string dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class SasPolicy : public ::testing::Test {
 protected:
  // The result is ignored because a missing key is the normal case. Deleting here as well as in
  // TearDown clears what an aborted run left behind.
  void SetUp() override { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), KEY_WOW64_64KEY, 0); }
  void TearDown() override { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), KEY_WOW64_64KEY, 0); }

  // A sender whose SendSAS records the policy value it sees during the call.
  SasSystem recording_system() {
    SasSystem system;
    system.policy.key = kKey;
    system.policy.marker_path = dir_ / L"sas_policy";
    // The lambdas capture the fixture, so the returned system must not outlive the test.
    system.load_send_sas = [this] {
      return kelvaron::SasCall([this](BOOL as_user) {
        // Registry and marker are read inside the call, as afterwards both are expected to be back
        // in their old state.
        during_ = read_value();
        marker_during_ = file_exists(dir_ / L"sas_policy");
        as_user_ = as_user;
        ++calls_;
      });
    };
    // Claims that all six keys were sent without sending one, so no test using this fixture types
    // on the desktop.
    system.send_input = [this](std::vector<INPUT>&) {
      ++key_sends_;
      return 6u;
    };
    return system;
  }

  TempDir dir_;
  std::optional<RegValue> during_;
  bool marker_during_ = false;
  // Starts as TRUE, so the FALSE expected later can only come from a recorded call.
  BOOL as_user_ = TRUE;
  int calls_ = 0;
  int key_sends_ = 0;
};

TEST_F(SasPolicy, OpensThePolicyForOneCallAndPutsItBack) {
  struct Case {
    const char* name;
    std::optional<RegValue> before;
    std::optional<DWORD> during;  // DWORD seen in the call
    bool changed;
  };
  // The expected DWORD is the old one with its lowest bit set: 2 becomes 3, and 0 or no value
  // becomes 1. Values 1 and 3 have that bit already, so no marker and no log line may appear.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 1u, true},
      {"ease of access", RegValue{REG_DWORD, dword(2)}, 3u, true},
      {"nobody", RegValue{REG_DWORD, dword(0)}, 1u, true},
      {"services already", RegValue{REG_DWORD, dword(1)}, 1u, false},
      {"both already", RegValue{REG_DWORD, dword(3)}, 3u, false},
      // Not a DWORD: opened for the call, then back exactly as it was.
      {"text", RegValue{REG_SZ, std::string("2\0\0\0", 4)}, 1u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row has to start from a deleted key itself.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), KEY_WOW64_64KEY, 0);
    if (c.before) write_value(c.before->type, c.before->bytes);
    LogCapture log;
    kelvaron::send_secure_attention(recording_system());
    ASSERT_TRUE(during_.has_value());
    EXPECT_EQ(during_->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(during_->bytes, dword(*c.during));
    EXPECT_EQ(marker_during_, c.changed);
    EXPECT_EQ(as_user_, FALSE);
    EXPECT_EQ(log.count("cad: allowing services to send Ctrl+Alt+Del for this one call"), c.changed ? 1u : 0u);
    const std::optional<RegValue> after = read_value();
    // Presence is compared before content: a value that was absent must be absent again, not left
    // as 0.
    ASSERT_EQ(after.has_value(), c.before.has_value());
    if (after) {
      EXPECT_EQ(after->type, c.before->type);
      EXPECT_EQ(after->bytes, c.before->bytes);
    }
    EXPECT_FALSE(file_exists(dir_ / L"sas_policy"));
    EXPECT_EQ(key_sends_, 0);
  }
}

TEST_F(SasPolicy, PutsThePolicyBackWhenTheCallThrows) {
  SasSystem system = recording_system();
  // Only the call is replaced; key and marker path stay those of the fixture. The value was absent
  // before, so it must be gone again once the exception has passed through.
  system.load_send_sas = [] { return kelvaron::SasCall([](BOOL) { throw std::runtime_error("sas"); }); };
  EXPECT_THROW(kelvaron::send_secure_attention(system), std::runtime_error);
  EXPECT_FALSE(read_value().has_value());
  EXPECT_FALSE(file_exists(dir_ / L"sas_policy"));
}

TEST_F(SasPolicy, WithoutSendSasSendsTheKeysAndLeavesThePolicyAlone) {
  SasSystem system = recording_system();
  // An empty SasCall says that SendSAS is not available, which selects the way through send_input.
  system.load_send_sas = [] { return kelvaron::SasCall(); };
  kelvaron::send_secure_attention(system);
  EXPECT_EQ(key_sends_, 1);
  EXPECT_EQ(calls_, 0);
  HKEY key = nullptr;
  // Opening the key itself is the stricter check: read_value would also give nullopt for a key
  // that was created but holds no value.
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
}

TEST_F(SasPolicy, AProcessKilledInTheCallIsUndoneAtTheNextStart) {
  const std::wstring marker = dir_ / L"sas_policy";
  const std::wstring out = dir_ / L"child.out";
  {
    ChildProcess child;
    ASSERT_TRUE(child.start(L"\"" + exe_dir() + L"\\sas_child.exe\" --marker \"" + marker + L"\" --key \"" + kKey + L"\"", out));
    const DWORD deadline = GetTickCount() + 60000;
    while (read_file(out).find("in call") == std::string::npos && GetTickCount() < deadline) Sleep(20);
    // The loop above ends on the text or on the deadline; this check tells which one it was.
    ASSERT_NE(read_file(out).find("in call"), std::string::npos);
    // The child dies here, in the middle of the call.
  }
  // A killed process runs no cleanup, so both the opened policy, 1 from no value at all, and the
  // marker are still there.
  const std::optional<RegValue> left = read_value();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->bytes, dword(1));
  ASSERT_TRUE(file_exists(marker));

  kelvaron::SasPolicyPlace place{kKey, marker};
  EXPECT_TRUE(kelvaron::repair_sas_policy(place));
  // The marker has to record that there was no value, since the repair must delete the 1 instead
  // of writing some other number.
  EXPECT_FALSE(read_value().has_value());
  EXPECT_FALSE(file_exists(marker));
  EXPECT_FALSE(kelvaron::repair_sas_policy(place));  // nothing left to do
}

TEST_F(SasPolicy, ADamagedMarkerIsRemovedAndThePolicyLeftAsItIs) {
  const std::wstring marker = dir_ / L"sas_policy";
  const kelvaron::SasPolicyPlace place{kKey, marker};
  // A usable marker is four bytes of type followed by the value's data. Each entry breaks this in
  // another way; the third is one byte over the largest allowed length.
  const std::vector<std::string> damaged = {
      "",                                        // empty
      "\x04\x00",                                // shorter than its type
      std::string(4 + kelvaron::kMaxSasValueBytes + 1, 'x'),  // overlong
      std::string("\x05\x00\x00\x00", 4) + "zz",  // a type no value has
  };
  for (const std::string& bytes : damaged) {
    write_value(REG_DWORD, dword(1));
    ASSERT_TRUE(write_file(marker, bytes));
    // False means that nothing was restored, yet the marker must still go, or each later start
    // would meet it again.
    EXPECT_FALSE(kelvaron::repair_sas_policy(place));
    EXPECT_FALSE(file_exists(marker));
    ASSERT_TRUE(read_value().has_value());
    EXPECT_EQ(read_value()->bytes, dword(1));
  }
  // A stale marker of a value that was a DWORD 2 brings it back.
  write_value(REG_DWORD, dword(3));
  // The marker is 04 00 00 00 for REG_DWORD, then 02 00 00 00 for the data, so the repair turns
  // the 3 back into 2.
  ASSERT_TRUE(write_file(marker, dword(REG_DWORD) + dword(2)));
  EXPECT_TRUE(kelvaron::repair_sas_policy(place));
  EXPECT_EQ(read_value()->bytes, dword(2));
}

// Under Wine, SendSAS would end the process: the real sender sends the six
// keys instead, which a low-level hook sees as injected, with our marker.
std::vector<KBDLLHOOKSTRUCT>* g_seen = nullptr;
// A hook procedure gets no context pointer, hence the global vector. While it is set, foreign keys
// are swallowed too, but only those with our marker are recorded.
LRESULT CALLBACK record_keys(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && g_seen) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (k->dwExtraInfo == kelvaron::kInputMarker) g_seen->push_back(*k);
    return 1;  // nothing reaches the desktop
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(SecureAttention, UnderWineSendsSixInjectedKeysAndLives) {
  if (!running_under_wine()) GTEST_SKIP() << "only Wine's SendSAS ends the calling process";
  use_ui_dispatcher();
  std::vector<KBDLLHOOKSTRUCT> seen;
  // Set before the hook is installed and cleared after it is removed, so the callback finds its
  // vector while keys arrive.
  g_seen = &seen;
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, record_keys, GetModuleHandleW(nullptr), 0);
  ASSERT_NE(hook, nullptr);
  kelvaron::send_secure_attention();
  // Windows calls a low-level hook on the thread that installed it, through its message loop.
  // Without pumping here no key would be recorded.
  EXPECT_TRUE(pump_ui_until([&] { return seen.size() >= 6; }, 30000));
  UnhookWindowsHookEx(hook);
  g_seen = nullptr;
  ASSERT_EQ(seen.size(), 6u);
  // Both modifiers go down before Delete and come up after it in reverse order; the flags in `ups`
  // belong to the same positions.
  const DWORD vks[] = {VK_LCONTROL, VK_LMENU, VK_DELETE, VK_DELETE, VK_LMENU, VK_LCONTROL};
  const bool ups[] = {false, false, false, true, true, true};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The hook may report the generic or the left-hand virtual key.
    const DWORD vk = seen[i].vkCode;
    EXPECT_TRUE(vk == vks[i] || (vks[i] == VK_LCONTROL && vk == VK_CONTROL) || (vks[i] == VK_LMENU && vk == VK_MENU)) << vk;
    EXPECT_NE(seen[i].flags & LLKHF_INJECTED, 0u);
    EXPECT_EQ((seen[i].flags & LLKHF_UP) != 0, ups[i]);
    EXPECT_NE(seen[i].scanCode, 0u);
  }
  // Index 2 is Delete going down. The extended flag separates it from the decimal key of the
  // numeric keypad, which shares its scan code.
  EXPECT_NE(seen[2].flags & LLKHF_EXTENDED, 0u);
}

}  // namespace
}  // namespace kvtest
