// What the controller tells the user when a session could not start or has
// ended: the texts of the routes' ResolveError, the texts of the host's end
// reasons, and the end codes the interface decides on (sign in, retry, ask
// for a password). The texts are part of the interface and exact.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/Endpoint.h"

namespace kelvaron {

// End codes of a start (SessionEndState::end_code, failure_code).
constexpr int kEndRunning = 0;         // the start still runs
constexpr int kEndUser = 1;            // the user stopped or cancelled
constexpr int kEndHostOther = 2;       // host reason 0 or above 21
constexpr int kEndHostRefused = 3;     // host reason 11
constexpr int kEndHostUnconfirmed = 4; // host reason 12
constexpr int kEndHostLeft = 5;        // host reasons 13 and 21
constexpr int kEndHostOff = 6;         // host reason 14
constexpr int kEndHostCapture = 7;     // host reason 15
constexpr int kEndWrongPassword = 8;
constexpr int kEndPasswordNeeded = 9;
constexpr int kEndHostOffline = 10;
constexpr int kEndHostNoAnswer = 11;
constexpr int kEndNoConnection = 12;
constexpr int kEndVersion = 13;
constexpr int kEndTooMany = 14;
constexpr int kEndIdle = 15;
constexpr int kEndHostFull = 16;
constexpr int kEndHostBusy = 17;
constexpr int kEndSecondFactor = 18;
constexpr int kEndReconnectGaveUp = 19;
constexpr int kEndOther = 20;
constexpr int kEndAccount = 21;
constexpr int kEndHostNoServer = 22;

// Host end reasons (the value of the host's EndSession) the engine names.
constexpr uint32_t kHostReasonLast = 21;

std::wstring resolve_error_text(ResolveError error);
int resolve_error_end_code(ResolveError error);
std::wstring host_end_reason_text(uint32_t reason);
int host_reason_end_code(uint32_t reason);

}  // namespace kelvaron
