// What a served controller was let in for: remote control, watching, or file
// transfer. The host decides it once, from the controller's Hello and the
// connect ticket's mode, and every gate of the session reads it: a controller
// may narrow its own session (view only) but never widen it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/host/HostTypes.h"

namespace kelvaron {

enum class AdmittedMode : int { Control = 0, Watch = 1, Files = 2 };

// From the Hello's mode bits: watch (both bits at once read as watching, as
// the access prompt shows them), file transfer, else control.
AdmittedMode mode_of_hello(uint32_t hello_flags);
// From the server's word for a ticket: "view" watch, "files" file transfer,
// "control" control; false for anything else (an old server says nothing).
bool mode_of_ticket(const std::string& word, AdmittedMode* out);
// Whether a session asked for as `asked` fits a ticket for `allowed`: the
// same mode, or anything under a control ticket.
bool mode_within(AdmittedMode asked, AdmittedMode allowed);
// The permission bits a mode can use at all: a watching controller gets no
// input, privacy screen, port forwarding or terminal; a file-transfer
// session only files.
uint32_t mode_permissions(AdmittedMode mode);
const char* mode_name(AdmittedMode mode);

}  // namespace kelvaron
