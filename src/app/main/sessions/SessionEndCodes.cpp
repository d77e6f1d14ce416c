/*
 * Judges a controller engine's latest start by comparing the end code it recorded with one
 * constant per question. Nothing is stored here, so an answer holds only until the engine records
 * another end.
 */
#include "app/main/sessions/SessionEndCodes.h"

#include "engine/session/EndTexts.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

bool sessionAttemptRunning(const SessionEngine& engine) {
  // The start count is tested too, so an engine that was never started does not pass as running,
  // whatever its end code says.
  return engine.starts() > 0 && engine.end_code() == kEndRunning;
}

bool sessionEndedByUser(const SessionEngine& engine) { return engine.end_code() == kEndUser; }
bool sessionEndedWrongPassword(const SessionEngine& engine) { return engine.end_code() == kEndWrongPassword; }
bool sessionEndedPasswordNeeded(const SessionEngine& engine) { return engine.end_code() == kEndPasswordNeeded; }
bool sessionEndedSignInFirst(const SessionEngine& engine) { return engine.end_code() == kEndAccount; }

}  // namespace kelvaron
