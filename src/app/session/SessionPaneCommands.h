// The session verbs of a pane's actions (see SessionPaneCommands.cpp).
#pragma once

#include <string>

namespace kelvaron {

class SessionPane;

// Runs one session command on the pane; false when it is not one of these.
bool sessionPaneCommand(SessionPane& pane, const std::wstring& command);

}  // namespace kelvaron
