// Which relays exist: the `relay_server` setting, or, when it holds the
// built-in default, the list the server API hands out (kept in relays.json in
// the data folder) followed by the built-in relay; and the host's ranking of
// its relays by connect time.
//
// A relay list holds at most 8 relay server texts in priority order, no two
// naming the same host and port. Every function stands alone and may run on
// any thread; relay_rank runs one probe thread per relay and joins them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kelvaron {

class HttpCancel;

constexpr int kRelayRankWaitMs = 3500;
constexpr size_t kRelayListReplyBytes = 16384;

// Adds a cleaned relay entry unless it is empty, the list is full, or an
// entry with the same host (in any letter case) and port is already there.
bool add_relay_entry(std::vector<std::string>* list, const std::string& entry);

// The built-in default relay text (kBuiltinRelayText); a test build may put
// another relay in its place.
std::string builtin_relay_text();
#if defined(KELVARON_TEST_BUILD)
void set_builtin_relay_for_tests(const std::string& text);  // empty restores the real one
#endif

std::vector<std::string> relay_servers(const std::string& setting);
std::vector<std::string> load_relay_cache();
// GET <api base>/api/v1/relays; `list` is replaced only on a usable reply.
bool fetch_relay_list(const std::string& api_base, std::vector<std::string>* list, HttpCancel* cancel);
// The list ordered by connect time, relays that did not answer last in their
// listed order. `stop` (may be null) is the asking registrar's stop flag.
std::vector<std::string> relay_rank(const std::vector<std::string>& list, const std::atomic<bool>* stop);

}  // namespace kelvaron
