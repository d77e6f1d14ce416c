/*
 * Counts idle deliveries as finished starts; an idle with no open start changes nothing.
 */
#include "engine/session/SessionEndState.h"

namespace kelvaron {

void SessionEndState::watch_idles(Signal<int>& state_changed, int idle_value) {
  idle_watch = state_changed.connect([this, idle_value](int state) {
    if (state == idle_value && ends < starts) ++ends;
  });
}

}  // namespace kelvaron
