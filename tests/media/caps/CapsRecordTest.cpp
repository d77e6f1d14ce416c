// The capability record: its publication, its JSON form (untrusted when
// read back), the adapter key and the probe's wait switch.
#include <regex>
#include <thread>

#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// Puts the process-wide CapsProbe state into a known start and clears it again at scope end, so no
// record leaks into the next test. Passing true marks the probe as started without a child
// process, which lets a test publish records itself.
struct ResetProbe {
  explicit ResetProbe(bool started) { CapsProbe::reset_for_tests(started); }
  ~ResetProbe() { CapsProbe::reset_for_tests(false); }
};

// Wine's ntdll exports wine_get_version and the Windows one does not. The module is loaded in
// every process, so the handle lookup needs no load or release.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(CapsRecord, NothingIsPublishedWhileTheProbeWasNeverStarted) {
  ResetProbe reset(false);
  // Dropped, because the probe does not count as started.
  CapsProbe::publish(GpuCaps{true, true, 1, 1, 1, false});
  EXPECT_FALSE(CapsProbe::peek());
  GpuCaps caps;
  EXPECT_FALSE(CapsProbe::wait(&caps, 60000));  // returns at once: nothing will ever come
  EXPECT_FALSE(CapsProbe::started());
}

TEST(CapsRecord, WaitersGetTheRecordOncePublishedAndItNeverChanges) {
  ResetProbe reset(true);
  EXPECT_FALSE(CapsProbe::peek());
  GpuCaps caps;
  EXPECT_FALSE(CapsProbe::wait(&caps, 0));
  // A negative timeout behaves like zero: the call only looks and does not block.
  EXPECT_FALSE(CapsProbe::wait(&caps, -5));
  const GpuCaps published{true, false, 1, -1, 1, false};
  std::thread publisher([&] {
    // The delay makes it likely that the wait below is already blocking when the record arrives;
    // the result is the same if it is not.
    Sleep(100);
    CapsProbe::publish(published);
  });
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable and end
  // the process.
  EXPECT_TRUE(CapsProbe::wait(&caps, 60000));
  publisher.join();
  EXPECT_EQ(caps, published);
  ASSERT_TRUE(CapsProbe::peek());
  EXPECT_EQ(*CapsProbe::peek(), published);
  // The first record stands: a second publish is ignored, even one that reports failure.
  CapsProbe::publish(failed_gpu_caps());
  EXPECT_EQ(*CapsProbe::peek(), published);
  EXPECT_TRUE(CapsProbe::wait(&caps, 0));
}

// Compares the exact text, with keys in alphabetical order. The struct's order differs: failed is
// its last member but the first key.
TEST(CapsJson, WritesOneCompactObjectInKeyOrder) {
  EXPECT_EQ(caps_to_json(GpuCaps{true, true, 1, -1, 0, false}, "10de:06cd:00000000:00:8.21.13.9135"),
            "{\"failed\":false,\"gpu\":\"10de:06cd:00000000:00:8.21.13.9135\",\"hevc\":true,\"hevc444\":true,"
            "\"mfgpu_h264\":1,\"mfgpu_hevc\":-1,\"mfhw_h264\":0}");
  EXPECT_EQ(caps_to_json(failed_gpu_caps(), ""),
            "{\"failed\":true,\"gpu\":\"\",\"hevc\":false,\"hevc444\":false,\"mfgpu_h264\":-1,\"mfgpu_hevc\":-1,"
            "\"mfhw_h264\":-1}");
}

TEST(CapsJson, ReadsOnlyTheRecordOfThisAdapterAndEveryMemberByItsType) {
  const std::string key = "10de:06cd:00000000:00:8.21.13.9135";
  const std::string gpu = "\"gpu\":\"" + key + "\"";
  struct Case {
    std::string text;
    bool accepted;
    GpuCaps expected;
  };
  // An accepted text with missing or mistyped members leaves them at 0 or false, which is what {}
  // stands for. 18446744073709551615 must count as positive; read as a signed 64-bit number it
  // would be -1. The last case is well-formed and has the right key, but its padding alone fills
  // kMaxCapsFileBytes, so the whole text exceeds the limit and is refused.
  const Case cases[] = {
      {caps_to_json(GpuCaps{true, true, 1, -1, 1, false}, key), true, {true, true, 1, -1, 1, false}},
      {caps_to_json(failed_gpu_caps(), key), true, failed_gpu_caps()},
      {caps_to_json(GpuCaps{true, true, 1, 1, 1, false}, "10de:06cd:00000000:00:8.21.13.9136"), false, {}},
      {"", false, {}},
      {"not json", false, {}},
      {"{\"gpu\":\"" + key + "\",\"hevc\":tr", false, {}},
      {"[\"" + key + "\"]", false, {}},
      {"{\"gpu\":5}", false, {}},
      {"{\"hevc\":true}", false, {}},
      // Integers count by their sign; other types read as 0 or false.
      {"{" + gpu + ",\"mfgpu_h264\":7,\"mfgpu_hevc\":-3,\"mfhw_h264\":18446744073709551615}", true, {false, false, 1, -1, 1, false}},
      {"{" + gpu + ",\"hevc\":\"true\",\"mfgpu_h264\":\"1\",\"mfgpu_hevc\":1.5,\"mfhw_h264\":[1],\"failed\":1}", true, {}},
      {"{" + gpu + ",\"mfgpu_h264\":true,\"mfhw_h264\":null,\"mfgpu_hevc\":{}}", true, {}},
      // 4:4:4 only with HEVC.
      {"{" + gpu + ",\"hevc\":false,\"hevc444\":true}", true, {}},
      {"{" + gpu + ",\"hevc\":true,\"hevc444\":1}", true, {true, false, 0, 0, 0, false}},
      {"{" + gpu + ",\"failed\":true}", true, {false, false, 0, 0, 0, true}},
      {"{" + gpu + ",\"pad\":\"" + std::string(kMaxCapsFileBytes, 'x') + "\"}", false, {}},
  };
  for (const Case& c : cases) {
    // Starts from values that no expected record holds in its numbers, so a member the reader
    // fails to set shows up in the comparison. After a refusal the record's contents are left
    // unchecked.
    GpuCaps read{true, true, 9, 9, 9, true};
    // The message is cut to 120 characters because the padded case is very long.
    EXPECT_EQ(caps_from_json(c.text, key, &read), c.accepted) << c.text.substr(0, 120);
    if (c.accepted) {
      EXPECT_EQ(read, c.expected) << c.text;
    }
  }
  // The text and key are valid here, so the null output alone causes the refusal.
  EXPECT_FALSE(caps_from_json(caps_to_json(GpuCaps{}, key), key, nullptr));
}

TEST(CapsFiles, TheAdapterKeyNamesDeviceAndDriver) {
  const std::string key = adapter_key();
  // regex_match requires the whole key to fit: four lower-case hexadecimal fields of fixed width,
  // then a driver version of four decimal numbers.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{4}:[0-9a-f]{4}:[0-9a-f]{8}:[0-9a-f]{2}:\\d+\\.\\d+\\.\\d+\\.\\d+")))
      << key;
  // Wine's stand-in adapter and its user-mode driver version.
  if (under_wine()) {
    EXPECT_EQ(key, "10de:06cd:00000000:00:8.21.13.9135");
  }
}

// Read once per process: each value is checked in a child run.
TEST(CapsFiles, TheProbeWaitIsADecimalNumberOfMillisecondsOrTwentySeconds) {
  // This variable tells the two roles of the test apart. The parent finds it empty and starts
  // children; a child finds its expected wait, checks it and returns. Without that return the
  // child would start children of its own, as its filter selects this same test.
  const std::string expected = get_env("KVTEST_EXPECTED_WAIT");
  if (!expected.empty()) {
    EXPECT_EQ(probe_wait_ms(), std::stoll(expected)) << get_env("KELVARON_PROBE_WAIT_MS");
    return;
  }
  struct Case {
    const wchar_t* value;  // null: unset
    const wchar_t* wait;
  };
  // The whole value must be a positive decimal number: 500x falls back to 20000 although it begins
  // with digits, and so do 0 and -5.
  for (const Case& c : {Case{nullptr, L"20000"}, Case{L"abc", L"20000"}, Case{L"0", L"20000"}, Case{L"-5", L"20000"},
                        Case{L"500x", L"20000"}, Case{L"500", L"500"}}) {
    // The overrides live for one pass of the loop, which covers the child's whole run.
    kvtest::EnvOverride value(L"KELVARON_PROBE_WAIT_MS", c.value ? std::optional<std::wstring>(c.value) : std::nullopt);
    kvtest::EnvOverride wait(L"KVTEST_EXPECTED_WAIT", std::wstring(c.wait));
    const auto code = kvtest::run_process(L"\"" + kvtest::exe_dir() +
                                          L"\\media_caps_tests.exe\" --gtest_filter=CapsFiles.TheProbeWait*");
    // Without an exit code there is nothing to dereference below, so the test stops here.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u) << (c.value ? wide_to_utf8(c.value) : "unset");
  }
}

}  // namespace
}  // namespace kelvaron
