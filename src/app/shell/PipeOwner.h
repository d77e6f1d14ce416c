// Who may serve the single-instance pipe: the security of the instances the
// server creates (owned by its own user, an access list for that user alone)
// and the client's check of the server before it writes a byte.
//
// Stateless; any thread.
#pragma once

#include <windows.h>

#include <string>

#include "core/shell/Privilege.h"

namespace kelvaron {

// "O:<user>D:P(A;;GA;;;<user>)" for this process's user; empty when the user
// cannot be read.
SecurityDescriptor own_user_pipe_descriptor();

// The string form of this process's user SID; empty when it cannot be read.
std::wstring process_user_sid_text();

// Whether the server end of a client handle runs in this process's session
// and the pipe's owner is this process's user.
bool pipe_server_is_ours(HANDLE pipe);

}  // namespace kelvaron
