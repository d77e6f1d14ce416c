/*
 * Carries out a comma-separated list of setup items and condenses their outcomes into one exit
 * code. The whole list is parsed and its account requirement checked before the first item runs,
 * so a bad list changes nothing. After that the items run in list order, and a failing one does
 * not stop those behind it. The password travels in an environment variable, which is deleted on
 * the way out of run_setup_item whichever path is taken.
 */
#include "app/shell/SetupCli.h"

#include <windows.h>

#include <vector>

#include "app/shell/Autostart.h"
#include "app/shell/SelfInstall.h"
#include "app/shell/SingleInstance.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Privilege.h"
#include "core/store/Settings.h"
#include "host/print/RemotePrinter.h"
#include "host/vdd/VddPackage.h"

namespace kelvaron {
namespace {

enum class SetupItem { Autostart, AutostartOff, Password, Vdd, VddOff, Printer, PrinterOff };

struct ItemName {
  const wchar_t* name;
  SetupItem item;
};
constexpr ItemName kItems[] = {
    {L"autostart", SetupItem::Autostart}, {L"autostart-off", SetupItem::AutostartOff},
    {L"password", SetupItem::Password},   {L"vdd", SetupItem::Vdd},
    {L"vdd-off", SetupItem::VddOff},      {L"printer", SetupItem::Printer},
    {L"printer-off", SetupItem::PrinterOff},
};

// These items write settings of the account the command runs under, so run_setup_item refuses them
// under any account but the session user's.
bool per_account(SetupItem item) {
  return item == SetupItem::Autostart || item == SetupItem::AutostartOff || item == SetupItem::Password;
}

bool setup_dry_run() { return get_env("KELVARON_SETUP_DRY") == "1"; }

// A null value deletes the variable instead of leaving it empty.
void forget_password_variable() { SetEnvironmentVariableA(kSetupPasswordVariable, nullptr); }

// The command runs under the account signed in to its desktop. Test builds
// answer false while KELVARON_TEST_OTHER_ACCOUNT is "1" (Wine has one account).
bool under_session_user() {
#if defined(KELVARON_TEST_BUILD)
  if (get_env("KELVARON_TEST_OTHER_ACCOUNT") == "1") return false;
#endif
  return runs_as_session_user();
}

// Overwritten with zeros when it goes.
struct SecretText {
  std::wstring text;
  // SecureZeroMemory is used because the compiler may drop an ordinary fill of memory that is
  // about to be freed. It covers the current size only, so the text should not grow after it is
  // filled.
  ~SecretText() { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
};

int run_autostart(bool on) {
  const char* state = on ? "on" : "off";
  if (setup_dry_run()) {
    LOG_INFO("setup: autostart would be turned %s (dry run)", state);
    return kSetupDone;
  }
  set_autostart(on);
  // The state is read back, and success is judged by that alone.
  if (autostart_enabled() != on) {
    LOG_WARN("setup: autostart could not be turned %s", state);
    return kSetupAutostartFailed;
  }
  if (!on) {
    LOG_INFO("setup: autostart turned off");
  } else if (autostart_task_exists()) {
    LOG_INFO("setup: autostart turned on (scheduled task, no UAC prompt at sign-in)");
  } else {
    LOG_INFO("setup: autostart turned on (run key)");
  }
  return kSetupDone;
}

int run_printer(const std::wstring& item) {
  PrinterSystem system;
  system.elevated = [] { return install_elevated(); };
  const int result = run_printer_setup_item(item, system);
  if (result == 0) return kSetupDone;
  // Translates the printer's own result codes into those of --setup: only NeedAdmin keeps its
  // meaning, every other failure becomes kSetupPrinterFailed.
  return result == static_cast<int>(PrinterSetup::NeedAdmin) ? kSetupNeedsAdmin : kSetupPrinterFailed;
}

int run_vdd(const std::wstring& item) {
  VddPackageSystem system;
  system.elevated = [] { return install_elevated(); };
  // Passed on untranslated, unlike the printer's result, so it has to be a --setup exit code
  // already.
  return run_vdd_setup_item(item, system);
}

// The password rules: visible ASCII, 32 at most, 8 at least, and under 12
// characters both a letter and a digit. Empty when it passes, else the reason.
const char* password_rule_broken(const std::wstring& password, bool* charset) {
  *charset = false;
  // Excess length sets the same flag as a bad character because one message covers both.
  if (password.size() > kSetupPasswordMaxChars) *charset = true;
  bool letter = false, digit = false;
  for (const wchar_t c : password) {
    if (c < 0x20 || c > 0x7E) *charset = true;
    letter = letter || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    digit = digit || (c >= L'0' && c <= L'9');
  }
  if (*charset) return "only visible ASCII characters, 32 at most";
  if (password.size() < kSetupPasswordMinChars) return "shorter than 8 characters";
  // So "abcdefgh" fails and "abcdefg1" passes, while twelve letters without a digit pass as well.
  if (password.size() < kSetupPasswordAnyMixChars && !(letter && digit)) {
    return "under 12 characters it needs both letters and digits";
  }
  return nullptr;
}

}  // namespace

// The order matters: the variable is removed before the first return, the rules are checked before
// the profile is locked, and the settings are loaded only under that lock, so that the save does
// not overwrite changes of a running interface.
int set_access_password(const std::wstring& profile) {
  SecretText password;
  {
    // The size asked for includes the terminator: a value of three characters gives 4, an unset
    // variable gives 0. Above 1 there is text to read.
    const DWORD chars = GetEnvironmentVariableW(L"KELVARON_SETUP_PASSWORD", nullptr, 0);
    if (chars > 1) {
      password.text.assign(chars, L'\0');
      const DWORD got = GetEnvironmentVariableW(L"KELVARON_SETUP_PASSWORD", password.text.data(), chars);
      // A successful copy returns the length without the terminator, so `got` is below `chars`. If
      // the value no longer fits, the text becomes empty and is treated as no password.
      password.text.resize(got < chars ? got : 0);
    }
  }
  forget_password_variable();
  if (password.text.empty()) {
    LOG_WARN("setup: password not set: %s is empty", kSetupPasswordVariable);
    return kSetupNoPassword;
  }
  bool charset = false;
  if (const char* broken = password_rule_broken(password.text, &charset)) {
    if (charset) {
      LOG_WARN("setup: password not set: %s", "only visible ASCII characters, 32 at most");
    } else {
      LOG_WARN("setup: password not set: %s", broken);
    }
    return kSetupPasswordRejected;
  }
  if (setup_dry_run()) {
    LOG_INFO("setup: fixed access password would be saved (dry run)");
    return kSetupDone;
  }

  // Held until the settings are saved, so the interface of this profile
  // cannot start meanwhile.
  SingleInstance names;
  single_instance_names(profile, &names);
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, names.mutex_name.c_str()));
  // Must be read right after the creation, before another call can replace it. An existing mutex
  // still yields a valid handle, so only this code shows that the profile is in use; access denied
  // also means that it exists.
  const DWORD error = GetLastError();
  if ((mutex && error == ERROR_ALREADY_EXISTS) || (!mutex && error == ERROR_ACCESS_DENIED)) {
    LOG_WARN("setup: password not set: Kelvaron is running with this profile, quit it first");
    return kSetupProfileRunning;
  }

  Settings settings = load_settings();
  // Narrowing each character to one byte loses nothing, since the rules let through only 0x20 to
  // 0x7E.
  settings.password.assign(password.text.begin(), password.text.end());
  // With temporary-only sign-in the new fixed password would have no effect, so that mode is
  // widened; other modes stay as they are.
  const bool widened = settings.auth_mode == 1;
  if (widened) settings.auth_mode = 0;
  const int saved = save_settings(settings);
  // Wiped before the result is looked at, so success and failure both leave this copy cleared.
  SecureZeroMemory(settings.password.data(), settings.password.size());
  if (saved == kSettingsSaved) {
    LOG_INFO("setup: fixed access password saved%s",
             widened ? ", sign-in changed from temporary-only to either password" : "");
    return kSetupDone;
  }
  LOG_WARN("setup: password not set: %s", saved == kSettingsUnreadable    ? "settings.json cannot be read"
                                          : saved == kSettingsWriteFailed ? "settings.json cannot be written"
                                                                          : "system encryption (DPAPI) is unavailable");
  return kSetupNotSaved;
}

int run_setup_item(const std::wstring& list, const LaunchOptions& options) {
  std::vector<SetupItem> items;
  size_t start = 0;
  for (;;) {
    // An empty list or a trailing comma yields an empty piece, which matches no name and rejects
    // the whole list: "vdd," does nothing.
    const size_t comma = list.find(L',', start);
    const std::wstring piece = list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
    const ItemName* known = nullptr;
    for (const ItemName& entry : kItems) {
      if (piece == entry.name) known = &entry;
    }
    if (!known) {
      LOG_WARN("setup: unknown item \"%ls\", nothing done", piece.c_str());
      forget_password_variable();
      return kSetupUnknownItem;
    }
    items.push_back(known->item);
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  // Checked for the whole list first, so "vdd,autostart" under another account does not install
  // the driver either.
  for (const SetupItem item : items) {
    if (per_account(item) && !under_session_user()) {
      LOG_WARN("setup: nothing done: this command runs under a different Windows account than the one signed in to "
               "this desktop, and these settings are kept per account");
      forget_password_variable();
      return kSetupOtherAccount;
    }
  }

  int result = kSetupDone;
  // Duplicates are not removed: in "password,password" the second finds the variable gone and
  // gives kSetupNoPassword.
  for (const SetupItem item : items) {
    int code = kSetupDone;
    switch (item) {
      case SetupItem::Autostart: code = run_autostart(true); break;
      case SetupItem::AutostartOff: code = run_autostart(false); break;
      case SetupItem::Password: code = set_access_password(options.profile); break;
      case SetupItem::Vdd: code = run_vdd(L"vdd"); break;
      case SetupItem::VddOff: code = run_vdd(L"vdd-off"); break;
      case SetupItem::Printer: code = run_printer(L"printer"); break;
      case SetupItem::PrinterOff: code = run_printer(L"printer-off"); break;
    }
    // Keeps the first failure: codes 8, 0 and 10 in turn give 8.
    if (result == kSetupDone) result = code;
  }
  // Whatever ran, no later child inherits the password.
  forget_password_variable();
  LOG_INFO("setup: done, exit code %d", result);
  return result;
}

}  // namespace kelvaron
