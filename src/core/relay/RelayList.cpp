/*
 * Builds lists of relay texts without duplicates and orders them by how fast each relay accepts a
 * connection. Entries from the setting, the cache file and the server reply all pass through
 * add_relay_entry, which enforces the size limit and compares entries by relay_key. relay_servers
 * picks the source by comparing the setting with the built-in text. relay_rank measures a finished
 * list with one thread per relay, sharing the results through a mutex and two atomics.
 */
#include "core/relay/RelayList.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/net/DeviceCodeClient.h"
#include "core/base/Endpoint.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayIo.h"
#include "core/store/Settings.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// Host in lower case and port: two texts that name the same relay ("a",
// "A:7443", "a:7443/") give the same key.
std::string relay_key(const std::string& entry) {
  Endpoint endpoint;
  ResolveError error = ResolveError::None;
  // Without a port in the text, kRelayPort is filled in, so "A" becomes "a#7443". A text that does
  // not parse gives an empty key, which add_relay_entry refuses.
  if (!parse_host_port(entry, &endpoint, &error, kRelayPort)) return {};
  std::string host = endpoint.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + "#" + std::to_string(endpoint.port);
}

// The elements of a "relays" array that are texts, cleaned, into a list.
std::vector<std::string> list_of(const nlohmann::json& relays) {
  std::vector<std::string> list;
  for (const nlohmann::json& item : relays) {
    // Elements that are not strings are skipped rather than failing the whole array, and refused
    // entries are dropped silently.
    if (item.is_string()) add_relay_entry(&list, parse_relay_list(item.get<std::string>()));
  }
  return list;
}

#if defined(KELVARON_TEST_BUILD)
std::mutex g_builtin_mutex;
std::string g_builtin_for_tests;
#endif

}  // namespace

std::string builtin_relay_text() {
#if defined(KELVARON_TEST_BUILD)
  std::lock_guard<std::mutex> lock(g_builtin_mutex);
  if (!g_builtin_for_tests.empty()) return g_builtin_for_tests;
#endif
  return kBuiltinRelayText;
}

#if defined(KELVARON_TEST_BUILD)
void set_builtin_relay_for_tests(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_builtin_mutex);
  g_builtin_for_tests = text;
}
#endif

// `list` must not be null. The entry is stored as given; its key serves only for the comparison,
// so the first spelling of a relay is the one that stays.
bool add_relay_entry(std::vector<std::string>* list, const std::string& entry) {
  if (entry.empty() || list->size() >= kMaxRelays) return false;
  const std::string key = relay_key(entry);
  if (key.empty()) return false;
  for (const std::string& held : *list) {
    if (relay_key(held) == key) return false;
  }
  list->push_back(entry);
  return true;
}

std::vector<std::string> relay_servers(const std::string& setting) {
  std::vector<std::string> list;
  if (setting.empty()) return list;
  const std::string builtin = builtin_relay_text();
  // An exact text comparison: any other spelling of the built-in relay counts as a list of the
  // user's own, and the cache is then not consulted.
  if (setting != builtin) {
    size_t start = 0;
    for (;;) {
      const size_t comma = setting.find(',', start);
      // "a,b:9000" gives "a" from 0 to the comma at 1, then "b:9000" from 2 to the end. After a
      // trailing comma `start` equals the length, which substr allows and answers with an empty
      // piece.
      const std::string piece = setting.substr(start, comma == std::string::npos ? comma : comma - start);
      add_relay_entry(&list, parse_relay_list(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return list;
  }
  for (const std::string& cached : load_relay_cache()) add_relay_entry(&list, cached);
  // Added after the cached entries, so it ranks last; if the cache already names it, it keeps its
  // cached place.
  add_relay_entry(&list, builtin);
  return list;
}

std::vector<std::string> load_relay_cache() {
  std::string text;
  if (read_file(data_dir() + L"\\relays.json", &text) != 0) return {};
  // With exceptions turned off, malformed text yields a discarded value, which the object check
  // below turns into an empty list.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  const auto relays = doc.find("relays");
  if (relays == doc.end() || !relays->is_array()) return {};
  return list_of(*relays);
}

bool fetch_relay_list(const std::string& api_base, std::vector<std::string>* list, HttpCancel* cancel) {
  if (!list || api_base.empty()) return false;
  std::string reply;
  // Any status but 200 fails, and *list is left untouched on each failing path. An empty "relays"
  // array still counts as success and empties the list.
  if (http_get(api_base + "/api/v1/relays", kRelayListReplyBytes, &reply, cancel) != 200) return false;
  const nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
  if (!doc.is_object()) return false;
  const auto relays = doc.find("relays");
  if (relays == doc.end() || !relays->is_array()) return false;
  *list = list_of(*relays);
  return true;
}

std::vector<std::string> relay_rank(const std::vector<std::string>& list, const std::atomic<bool>* stop) {
  if (list.size() < 2) return list;
  // The probes connect straight to each relay, which would go around the proxy.
  if (current_proxy().active()) {
    LOG_INFO("relay: behind a proxy, keeping the listed order");
    return list;
  }
  struct Probes {
    std::mutex mutex;
    // Connect time in ms by list index; -1 stands for no connection, whether refused, unparsable
    // or cut off.
    std::vector<int64_t> times;
    std::atomic<bool> stop{false};
    // Counts probes that ended in whatever way, so that failures also let the wait below finish
    // early.
    std::atomic<size_t> finished{0};
  };
  auto probes = std::make_shared<Probes>();
  probes->times.assign(list.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < list.size(); ++i) {
    threads.emplace_back([probes, i, text = list[i]] {
      Endpoint relay;
      ResolveError error = ResolveError::None;
      if (parse_host_port(text, &relay, &error, kRelayPort)) {
        const int64_t start = now_ms();
        // A name look-up that hangs must not hold the ranking (and a stop of
        // the registrar) up: the connect is abandoned with the stop flag.
        const SOCKET s = dial_abandonable(
            [relay](const std::atomic<bool>* cancel) { return tcp_connect(relay.host, relay.port, cancel); },
            &probes->stop);
        const int64_t took = now_ms() - start;
        if (s != 0) {
          close_socket(s);
          std::lock_guard<std::mutex> lock(probes->mutex);
          probes->times[i] = took;
        }
      }
      probes->finished.fetch_add(1);
    });
  }
  const int64_t start = now_ms();
  // Ends when every probe is through, when the caller stops, or after kRelayRankWaitMs, so one
  // silent relay cannot hold up the rest.
  while (probes->finished.load() < list.size() && !(stop && stop->load()) && now_ms() - start < kRelayRankWaitMs) {
    Sleep(20);
  }
  // Must come before the joins: it makes dial_abandonable return in the probes still connecting,
  // so the joins are short. Those relays keep -1 and rank as down.
  probes->stop.store(true);
  for (std::thread& t : threads) t.join();

  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::vector<int64_t> times = probes->times;
  // Times of 40, -1, 12 and -1 give the order 2, 0, 1, 3. Two relays that are down compare as
  // equal, and the stable sort then keeps their listed order, as it does for equal times.
  std::stable_sort(order.begin(), order.end(), [&times](size_t a, size_t b) {
    if ((times[a] >= 0) != (times[b] >= 0)) return times[a] >= 0;
    if (times[a] < 0) return false;
    return times[a] < times[b];
  });
  std::vector<std::string> ranked;
  std::string described;
  for (size_t i : order) {
    ranked.push_back(list[i]);
    described += " " + list[i] + "=" + (times[i] >= 0 ? std::to_string(times[i]) + "ms" : std::string("down"));
  }
  LOG_INFO("relay: ranked%s", described.c_str());
  return ranked;
}

}  // namespace kelvaron
