// Ctrl+Alt+Del on the host when the controller asks for it: SendSAS from the
// system's sas.dll with the services policy opened for the one call, or the
// six keys as ordinary input where SendSAS is missing.
//
// Runs on the host engine's thread that dispatches control messages; two calls
// never overlap.
#pragma once

#include <windows.h>

#include <functional>
#include <vector>

#include "host/sas/SasPolicy.h"

namespace kelvaron {

// SendSAS(as_user), or empty when it is not there to be called.
using SasCall = std::function<void(BOOL as_user)>;

struct SasSystem {
  // Loads "SendSAS"; the returned call keeps the library loaded for its
  // lifetime. Empty: treat SendSAS as missing.
  std::function<SasCall()> load_send_sas;
  // SendInput of the records; returns how many went in.
  std::function<UINT(std::vector<INPUT>& records)> send_input;
  SasPolicyPlace policy;
};

// sas.dll from the system folder, except under Wine, whose SendSAS ends the
// calling process: there it counts as missing.
SasSystem real_sas_system();

// The six records: Ctrl, Alt, Delete (extended) down, then up in reverse.
std::vector<INPUT> secure_attention_keys();

void send_secure_attention();
void send_secure_attention(const SasSystem& system);

}  // namespace kelvaron
