// How a controller engine's latest start ended, as the main window asks it.
// The engine's end codes share names with the host engine's end reasons, so
// they are read in a file of their own rather than beside the host's header.
#pragma once

namespace kelvaron {

class SessionEngine;

// The start has not recorded how it ended (it still runs).
bool sessionAttemptRunning(const SessionEngine& engine);
// The user stopped or cancelled it here.
bool sessionEndedByUser(const SessionEngine& engine);
// The host refused the password.
bool sessionEndedWrongPassword(const SessionEngine& engine);
// The host wants a password and none was given.
bool sessionEndedPasswordNeeded(const SessionEngine& engine);
// The engine was told to sign in to the account first.
bool sessionEndedSignInFirst(const SessionEngine& engine);

}  // namespace kelvaron
