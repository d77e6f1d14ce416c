/*
 * Wakes a remembered device over the LAN and writes a desktop shortcut that starts this program
 * connected to a device. Waking reads the addresses stored in the device preferences, sends the
 * packets and turns the count sent into one of three result codes. The shortcut path comes from a
 * folder plus a cleaned name; the link itself is a shell COM object, filled in and then saved
 * through its IPersistFile interface. The two halves share no state.
 */
#include "app/shell/DeviceTools.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include "app/shell/TextFormat.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/lan/WakeOnLan.h"
#include "core/store/DeviceNames.h"
#include "core/store/DevicePrefs.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

// The text as one command-line argument: bare when CommandLineToArgvW reads
// it back whole, quoted otherwise.
std::wstring argument(const std::wstring& text) {
  // Empty text must be quoted, since a bare empty argument would vanish and the switch before it
  // would take the next word. So 12345 stays bare, while text with a blank or a double quote goes
  // through quote_argument.
  if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
  return quote_argument(text);
}

// KELVARON_SHORTCUT_DIR wins over the desktop when it is set and not empty.
std::wstring shortcut_folder() {
  const std::string dir = get_env("KELVARON_SHORTCUT_DIR");
  if (!dir.empty()) return utf8_to_wide(dir);
  return user_known_folder(FOLDERID_Desktop);
}

}  // namespace

int wake_device(const std::string& code) { return wake_device(code, DevicePrefs::instance()); }

int wake_device(const std::string& code, DevicePrefs& prefs) {
  const std::vector<MacAddress> macs = parse_mac_list(prefs.get(code, "mac"));
  if (macs.empty()) {
    LOG_INFO("wake: no network adapter address on record for %s", code.c_str());
    return kWakeNoAddress;
  }
  const int sent = wake_magic_packet(macs);
  LOG_INFO("wake: %d magic packet(s) sent for %s (%zu adapter(s))", sent, code.c_str(), macs.size());
  // One packet sent is enough for success. The result says nothing about whether the device woke
  // up.
  return sent > 0 ? kWakeSent : kWakeNothingSent;
}

std::wstring create_device_shortcut(const std::string& code, const std::wstring& label, const std::wstring& profile) {
  if (is_system_agent.load()) return {};
  const std::wstring folder = shortcut_folder();
  if (folder.empty()) return {};
  const std::wstring display = device_code_text(code);
  const std::wstring name = label.empty() ? display : label;
  const std::wstring path = folder + L"\\" + sanitize_shortcut_name(name, sanitize_shortcut_name(display, display)) + L".lnk";

  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link)))) {
    LOG_WARN("shortcut: could not be written");
    return {};
  }
  const std::wstring program = module_path();
  std::wstring arguments;
  // The trailing blank separates this pair from --connect, which is appended next.
  if (!profile.empty()) arguments = L"--profile " + quote_argument(profile) + L" ";
  arguments += L"--connect " + argument(utf8_to_wide(code));
  link->SetPath(program.c_str());
  link->SetArguments(arguments.c_str());
  link->SetIconLocation(program.c_str(), 0);
  // The working folder is the program path up to its last backslash; without a backslash it stays
  // unset.
  const size_t cut = program.rfind(L'\\');
  if (cut != std::wstring::npos) link->SetWorkingDirectory(program.substr(0, cut).c_str());
  link->SetDescription(format_text(L"用%1连接 %2", {L"澄隼", name}).c_str());

  ComPtr<IPersistFile> file;
  // The link exists only in memory until Save writes it, so everything above has to be set before
  // this call.
  if (FAILED(link.As(&file)) || FAILED(file->Save(path.c_str(), TRUE))) {
    LOG_WARN("shortcut: could not be written");
    return {};
  }
  LOG_INFO("shortcut: created for %s", code.c_str());
  return path;
}

}  // namespace kelvaron
