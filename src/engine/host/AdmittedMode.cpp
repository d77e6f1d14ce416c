/*
 * Maps a Hello's flags or a ticket's word to a session mode, compares two modes, and turns a mode
 * into permission bits or a readable name.
 */
#include "engine/host/AdmittedMode.h"

namespace kelvaron {

AdmittedMode mode_of_hello(uint32_t hello_flags) {
  if (hello_flags & kHelloWatchOnly) return AdmittedMode::Watch;
  if (hello_flags & kHelloFilesMode) return AdmittedMode::Files;
  return AdmittedMode::Control;
}

// An unknown word leaves *out untouched, so the caller must check the result before using it.
bool mode_of_ticket(const std::string& word, AdmittedMode* out) {
  if (word == "control") *out = AdmittedMode::Control;
  else if (word == "view") *out = AdmittedMode::Watch;
  else if (word == "files") *out = AdmittedMode::Files;
  else return false;
  return true;
}

// Watch and Files do not cover each other: a files request under a view ticket is turned down.
bool mode_within(AdmittedMode asked, AdmittedMode allowed) {
  return asked == allowed || allowed == AdmittedMode::Control;
}

uint32_t mode_permissions(AdmittedMode mode) {
  switch (mode) {
    case AdmittedMode::Watch:
      return kPermAll & ~(kPermInput | kPermPrivacy | kPermTunnels | kPermTerminal);
    case AdmittedMode::Files:
      return kPermFiles;
    default:
      return kPermAll;
  }
}

const char* mode_name(AdmittedMode mode) {
  switch (mode) {
    case AdmittedMode::Watch: return "watch";
    case AdmittedMode::Files: return "file transfer";
    default: return "control";
  }
}

}  // namespace kelvaron
