/*
 * Raises Ctrl+Alt+Del on the host by one of two routes. send_secure_attention first asks the
 * SasSystem it is given for a SendSAS call, and uses injected keys when that comes back empty. The
 * two system functions sit behind SasSystem, so a caller can supply replacements and steer the
 * choice of route.
 */
#include "host/sas/SecureAttention.h"

#include <memory>

#include "core/base/Log.h"
#include "host/input/InputInjector.h"

namespace kelvaron {

namespace {

using SendSasFn = VOID(WINAPI*)(BOOL);

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

SasCall load_real_send_sas() {
  if (running_under_wine()) {
    LOG_INFO("cad: SendSAS is not usable here, sending the keys instead");
    return {};
  }
  // Searching only the system folder keeps a sas.dll beside the program or in the current folder
  // from being loaded.
  HMODULE module = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return {};
  auto fn = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(GetProcAddress(module, "SendSAS")));
  if (!fn) {
    FreeLibrary(module);
    return {};
  }
  // The returned call captures this holder, so FreeLibrary runs when the last copy of the call is
  // gone and fn stays valid until then.
  auto holder = std::shared_ptr<void>(module, [](void* m) { FreeLibrary(static_cast<HMODULE>(m)); });
  return [fn, holder](BOOL as_user) { fn(as_user); };
}

INPUT key_record(WORD vk, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = flags;
  in.ki.dwExtraInfo = kInputMarker;
  return in;
}

}  // namespace

SasSystem real_sas_system() {
  SasSystem system;
  system.load_send_sas = load_real_send_sas;
  system.send_input = [](std::vector<INPUT>& records) {
    return SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  };
  return system;
}

std::vector<INPUT> secure_attention_keys() {
  return {key_record(VK_CONTROL, 0),
          key_record(VK_MENU, 0),
          key_record(VK_DELETE, KEYEVENTF_EXTENDEDKEY),
          key_record(VK_DELETE, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP),
          key_record(VK_MENU, KEYEVENTF_KEYUP),
          key_record(VK_CONTROL, KEYEVENTF_KEYUP)};
}

void send_secure_attention() { send_secure_attention(real_sas_system()); }

void send_secure_attention(const SasSystem& system) {
  SasCall send_sas = system.load_send_sas ? system.load_send_sas() : SasCall{};
  if (send_sas) {
    // The opening puts the policy back when it goes out of scope, also when
    // the call leaves by an exception.
    SasPolicyOpening opening(system.policy);
    // FALSE says the caller is not acting as the signed-in user, which is the case the services
    // policy covers.
    send_sas(FALSE);
    return;
  }
  std::vector<INPUT> keys = secure_attention_keys();
  // SendInput can insert fewer records than it was given; a shortfall is logged and not retried.
  const UINT sent = system.send_input ? system.send_input(keys) : 0;
  if (sent != keys.size()) LOG_WARN("cad: only %u of the %zu keys went in", sent, keys.size());
  else LOG_INFO("cad: sent Ctrl+Alt+Del as keys");
}

}  // namespace kelvaron
