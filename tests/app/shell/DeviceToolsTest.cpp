/*
 * Exercises the desktop shortcut for a device and the refusal to wake one with no usable adapter
 * address. Shortcut tests redirect the output folder to a temporary directory through an
 * environment override, create the file, then load it back through the shell's own COM objects and
 * compare the fields. COM has to be initialised on the thread first, so each of those tests opens
 * an apartment before anything else. Log lines are captured to tell apart outcomes that the return
 * value alone does not explain.
 */
#include "app/shell/DeviceTools.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include "core/base/ProcessFlags.h"
#include "core/base/ProcessInfo.h"
#include "core/store/DevicePrefs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

// Balances CoInitializeEx with CoUninitialize for one scope. S_FALSE, returned when the thread was
// already initialised, passes SUCCEEDED and needs its own uninitialise too; a failed call must not
// get one. Declare it first in a test, so that it is destroyed after everything that uses COM.
struct ComApartment {
  ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

struct Shortcut {
  std::wstring target, arguments, description, folder, icon;
  // Starts at a value the tests do not expect, so reading 0 back proves that the index came from
  // the file.
  int icon_index = -1;
};

// Loads a shortcut file back the way the shell reads it.
bool load_shortcut(const std::wstring& path, Shortcut* out) {
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  // Both pointers refer to one object: Load through IPersistFile fills the state that the
  // IShellLinkW getters below return.
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link))) ||
      FAILED(link.As(&file)) || FAILED(file->Load(path.c_str(), STGM_READ))) {
    return false;
  }
  wchar_t text[1024];
  // The raw form gives the path as stored, without expanding environment variables. Fields are
  // copied one by one into the shared buffer, so a failure midway leaves the earlier ones filled
  // in.
  if (FAILED(link->GetPath(text, 1024, nullptr, SLGP_RAWPATH))) return false;
  out->target = text;
  if (FAILED(link->GetArguments(text, 1024))) return false;
  out->arguments = text;
  if (FAILED(link->GetDescription(text, 1024))) return false;
  out->description = text;
  if (FAILED(link->GetWorkingDirectory(text, 1024))) return false;
  out->folder = text;
  if (FAILED(link->GetIconLocation(text, 1024, &out->icon_index))) return false;
  out->icon = text;
  return true;
}

// Splits shortcut arguments by the Windows quoting rules. CommandLineToArgvW treats the first
// token as a program name with rules of its own, so a dummy program goes in front and the loop
// starts at 1. If the call fails, argv is null, the loop does not run and the result is empty.
std::vector<std::wstring> split(const std::wstring& arguments) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW((L"x.exe " + arguments).c_str(), &count);
  std::vector<std::wstring> out;
  for (int i = 1; argv != nullptr && i < count; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

TEST(DeviceShortcut, ConnectsToTheDeviceFromTheProgram) {
  ComApartment com;
  kvtest::TempDir dir;
  kvtest::EnvOverride folder(L"KELVARON_SHORTCUT_DIR", dir.path());
  kvtest::LogCapture log;
  const std::wstring path = create_device_shortcut("123456789", L"a/b:c", L"p");
  // Only the file name loses the forbidden slash and colon; the description checked below keeps
  // the label as given.
  EXPECT_EQ(path, dir / L"abc.lnk");
  Shortcut link;
  ASSERT_TRUE(load_shortcut(path, &link));
  const std::wstring program = module_path();
  EXPECT_EQ(link.target, program);
  EXPECT_EQ(link.arguments, L"--profile \"p\" --connect 123456789");
  EXPECT_EQ(link.description, L"用澄隼连接 a/b:c");
  EXPECT_EQ(link.folder, kvtest::exe_dir());
  EXPECT_EQ(link.icon, program);
  EXPECT_EQ(link.icon_index, 0);
  EXPECT_EQ(log.count("shortcut: created for 123456789"), 1u);
}

TEST(DeviceShortcut, NamesAndArgumentsOfAwkwardInput) {
  ComApartment com;
  kvtest::TempDir dir;
  kvtest::EnvOverride folder(L"KELVARON_SHORTCUT_DIR", dir.path());

  // No label, or one made only of forbidden characters: the code's display form.
  for (const wchar_t* label : {L"", L"<>:|?*\"/\\"}) {
    const std::wstring path = create_device_shortcut("123-456-789", label, L"");
    EXPECT_EQ(path, dir / L"123 456 789.lnk");
    Shortcut link;
    ASSERT_TRUE(load_shortcut(path, &link));
    EXPECT_EQ(link.arguments, L"--connect 123-456-789");
    // The label of forbidden characters still appears in the description, although the file name
    // fell back to the display form. Only an empty label is replaced in both places.
    EXPECT_EQ(link.description, std::wstring(L"用澄隼连接 ") + (*label ? label : L"123 456 789"));
  }

  // An address whose display form holds a colon: the fallback is cleaned too
  // (a colon in the name would make an alternate data stream of "10.0.0.5").
  EXPECT_EQ(create_device_shortcut("10.0.0.5:8080", L"::", L""), dir / L"10.0.0.58080.lnk");
  EXPECT_TRUE(kvtest::file_exists(dir / L"10.0.0.58080.lnk"));

  // Values that need quoting read back whole; the same name is replaced.
  std::wstring path = create_device_shortcut("12 34", L"办公室 PC", L"a\\");
  EXPECT_EQ(path, dir / L"办公室 PC.lnk");
  path = create_device_shortcut("host name\\", L"办公室 PC", L"two words\\");
  Shortcut link;
  ASSERT_TRUE(load_shortcut(path, &link));
  // A trailing backslash has to be doubled before a closing quote: written plainly, "two words\"
  // would escape the quote and swallow the switches after it. Comparing the split list checks the
  // meaning without fixing one way of quoting. The first profile, a\, is gone because the second
  // shortcut replaced the file.
  EXPECT_EQ(split(link.arguments), (std::vector<std::wstring>{L"--profile", L"two words\\", L"--connect", L"host name\\"}));
}

TEST(DeviceShortcut, NoneForTheSystemHostAgent) {
  ComApartment com;
  kvtest::TempDir dir;
  kvtest::EnvOverride folder(L"KELVARON_SHORTCUT_DIR", dir.path());
  // This flag is global to the process, so it is put back before the checks; left set, it would
  // change the tests that run afterwards.
  is_system_agent = true;
  const std::wstring path = create_device_shortcut("123456789", L"a", L"");
  is_system_agent = false;
  EXPECT_EQ(path, L"");
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((dir / L"*.lnk").c_str(), &found);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST(DeviceShortcut, AnUnwritableFolderGivesNothing) {
  ComApartment com;
  kvtest::TempDir dir;
  // The subfolder is never created, so the write fails while the temporary directory itself
  // exists.
  kvtest::EnvOverride folder(L"KELVARON_SHORTCUT_DIR", dir / L"missing");
  kvtest::LogCapture log;
  EXPECT_EQ(create_device_shortcut("123456789", L"a", L""), L"");
  EXPECT_EQ(log.count("shortcut: could not be written"), 1u);
}

TEST(WakeDevice, NeedsARecordedAdapterAddress) {
  kvtest::TempDir dir;
  DevicePrefs prefs(dir / L"device_prefs.json");
  kvtest::LogCapture log;
  EXPECT_EQ(wake_device("123456789", prefs), kWakeNoAddress);
  // Text that is no adapter address ends like a missing one. The log repeats the code as it was
  // passed, so the two spellings are counted separately.
  prefs.set("123456789", "mac", "not an address");
  EXPECT_EQ(wake_device("123 456 789", prefs), kWakeNoAddress);
  EXPECT_EQ(log.count("wake: no network adapter address on record for 123456789"), 1u);
  EXPECT_EQ(log.count("wake: no network adapter address on record for 123 456 789"), 1u);
  EXPECT_EQ(log.count("magic packet"), 0u);
}

}  // namespace
}  // namespace kelvaron
