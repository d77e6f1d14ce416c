// The names that stand for a session in the session window: tab titles told
// apart by the host's port, the device code or the shown display when
// several tabs would read the same, and the text helpers they use. The
// pane's own label operations (peerLabel, tabLabel, tabTooltip, closePrompt)
// live in SessionLabels.cpp beside these.
#pragma once

#include <string>
#include <vector>

namespace kelvaron {

class SessionPane;

// The tab title of `pane` among the panes of its window (`panes` may be
// empty, and may hold `pane` itself).
std::wstring session_labels(const SessionPane* pane, const std::vector<SessionPane*>& panes);
// The part of a text before its first " · ", or the whole text.
std::wstring label_head(const std::wstring& text);
// Each " · "-separated part made unbreakable, joined by " ·" and a no-break
// space: a line may break only before a middle dot.
std::wstring unbreakable_label(const std::wstring& text);

}  // namespace kelvaron
