// Staying reachable through the relays: the registrar run with the relay
// servers of the settings and of the server's relay list, the relayed
// connections it delivers (kept for the worker with the route they came by),
// the registration state for the interface (signal 3), and the two server
// jobs: fetching the relay list and asking for this device's code.
//
// start_relay and the job starts run on the UI thread; the registrar's
// callbacks on its own thread; each job on a thread of its own, which
// reaches the UI thread only through the engine's poster.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/api/ApiBase.h"
#include "core/api/DeviceRegistration.h"
#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/link/Identity.h"
#include "core/net/Net.h"
#include "core/net/Proxy.h"
#include "core/relay/RelayList.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& item : list) {
    if (!text.empty()) text += ",";
    text += item;
  }
  return text;
}

#if defined(KELVARON_TEST_BUILD)
// Guards g_code_wait, which a test may replace while a job thread is about to read it.
std::mutex g_wait_mutex;
std::function<void(int64_t, const std::atomic<bool>&)> g_code_wait;
#endif

void device_code_wait(int64_t ms, const std::atomic<bool>& stop) {
#if defined(KELVARON_TEST_BUILD)
  std::function<void(int64_t, const std::atomic<bool>&)> wait;
  {
    // The hook is copied under the lock and called after it is released, so a long wait does not
    // block set_device_code_wait_for_tests.
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    wait = g_code_wait;
  }
  if (wait) {
    wait(ms, stop);
    return;
  }
#endif
  wait_in_steps(ms, stop);
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_device_code_wait_for_tests(std::function<void(int64_t ms, const std::atomic<bool>& stop)> wait) {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  g_code_wait = std::move(wait);
}
#endif

// ---- Registrar -------------------------------------------------------------

void HostEngine::stop_relay() {
  if (!registrar_) return;
  // The incoming callback holds a raw pointer to the registrar, so it has to be stopped before it
  // is destroyed.
  registrar_->stop();
  registrar_.reset();
}

void HostEngine::start_relay(const Settings& settings) {
  stop_relay();
  // Makes whatever the previous registrar still has queued for the UI thread stale: a state posted
  // under generation 4 is dropped once this reads 5. It is raised even when the relay is switched
  // off below.
  const int generation = ++relay_generation_;
  relay_text_ = settings.relay != 0 && !settings.relay_server.empty() ? settings.relay_server : std::string();
  proxy_text_ = proxy_describe(proxy_from_settings(settings));
  if (relay_text_.empty()) {
    relay_state.notify(0);
    return;
  }
  std::string code;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    code = device_code_;
  }
  // Notified before the registrar starts, so it cannot overwrite a state the registrar reports.
  relay_state.notify(static_cast<int>(RelayState::Connecting));
  const std::vector<std::string> servers = relay_servers(relay_text_);
  registrar_ = std::make_unique<RelayRegistrar>();
  // The callback captures this pointer, so the registrar's thread does not read registrar_, which
  // the UI thread replaces.
  RelayRegistrar* registrar = registrar_.get();
  registrar->start(
      servers, code,
      [this, registrar](SOCKET s) { on_relay_incoming(s, registrar); },
      [this, generation](RelayState state, const std::string& relay) { on_relay_state(generation, state, relay); });
  LOG_INFO("relay registrar started (server=%s)", joined(servers).c_str());
}

// The relay's name is stored at once under the lock, where on_tcp_punch reads it; the state
// travels through the poster and is compared with the generation only when it arrives.
void HostEngine::on_relay_state(int generation, RelayState state, const std::string& relay) {
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_in_use_ = relay;
  }
  poster_.post([this, generation, state] {
    if (relay_generation_.load() == generation) relay_state.notify(static_cast<int>(state));
  });
}

void HostEngine::on_relay_incoming(SOCKET socket, RelayRegistrar* registrar) {
  std::lock_guard<std::mutex> lock(relay_mutex_);
  // There is a single waiting place. This method owns the socket, so one it cannot keep must be
  // closed here.
  if (relay_waiting_ || (state_.load() == kHostServing && guest_slots_.load() < 0)) {
    close_socket(socket);
    return;
  }
  relay_waiting_ = socket;
  // Cleared first, so that a connection without a join record does not inherit the token or relay
  // of the one before.
  waiting_token_.clear();
  waiting_relay_.clear();
  std::string source;
  if (registrar) {
    if (std::optional<JoinRecord> record = registrar->take_join(socket)) {
      waiting_token_ = record->token;
      waiting_relay_ = record->relay;
      source = record->source;
    }
  }
  // Relay R and source S give "relay:R:S", the form relay_peer_label looks for. Without a source
  // the route stays empty, and relay_noise_key then falls back to the shared "relay-noise" key.
  relay_waiting_route_ = source.empty() ? std::string() : "relay:" + waiting_relay_ + ":" + source;
}

// ---- Relay list ------------------------------------------------------------

void HostEngine::start_relay_list_fetch(const Settings& settings) {
  assert_ui_thread();
  // The earlier thread must be joined before list_job_.thread is assigned again: assigning over a
  // joinable std::thread ends the process.
  stop_relay_list_fetch();
  if (settings.relay == 0 || settings.relay_server != builtin_relay_text()) return;
  const std::string api = api_endpoint(settings.relay_server);
  if (api.empty()) return;
  list_job_.state = std::make_shared<ServerJobState>();
  // The thread shares ownership of the job state but holds the engine only as a raw pointer, so it
  // has to be joined before the engine goes away.
  list_job_.thread = std::thread([this, job = list_job_.state, api] { run_relay_list_fetch(job, api); });
}

void HostEngine::stop_relay_list_fetch() {
  if (list_job_.state) {
    {
      // run_relay_list_fetch tests cancel and posts under this same mutex, so nothing is posted
      // once the flag is set. The lock is released before the join, since the thread may need it
      // to finish.
      std::lock_guard<std::mutex> lock(list_job_.state->mutex);
      list_job_.state->cancel = true;
    }
    list_job_.state->request.cancel();
  }
  join_thread(list_job_.thread);
  list_job_.state.reset();
}

void HostEngine::run_relay_list_fetch(std::shared_ptr<ServerJobState> job, std::string api) {
  std::vector<std::string> list;
  if (!fetch_relay_list(api, &list, &job->request) || list.empty() || job->cancel.load()) return;
  // An unchanged list ends the job without restarting a working registrar. The comparison includes
  // the order, so the same relays in another order count as new.
  if (list == load_relay_cache()) return;
  const nlohmann::json doc = {{"relays", list}};
  // The posted call carries only a generation, not the list, so the file must be in place before
  // it; if writing fails, the registrar is left as it is.
  if (!atomic_replace(data_dir() + L"\\relays.json", doc.dump())) return;
  LOG_INFO("relay: the server lists %zu relay(s), registering with the new list", list.size());
  std::lock_guard<std::mutex> lock(job->mutex);
  if (job->cancel.load()) return;
  // If the UI thread restarts the relay before the posted call runs, the numbers differ and this
  // restart is dropped.
  const int generation = relay_generation_.load();
  poster_.post([this, generation] {
    if (running_.load() && relay_generation_.load() == generation) start_relay(load_settings());
  });
}

// ---- Device code -----------------------------------------------------------

void HostEngine::start_device_code_request(const Settings& settings) {
  assert_ui_thread();
  stop_device_code_request();
  if (!device_registration_needed(settings, load_device_code())) return;
  const std::string api = api_endpoint(settings.relay_server);
  if (api.empty()) return;
  std::string code, name;
  {
    // The job gets copies taken under the lock, so a later change of code or name does not reach a
    // request already running.
    std::lock_guard<std::mutex> lock(identity_mutex_);
    code = device_code_;
    name = computer_name_;
  }
  code_job_.state = std::make_shared<ServerJobState>();
  code_job_.thread =
      std::thread([this, job = code_job_.state, api, code, name] { run_device_code_request(job, api, code, name); });
}

// Cancels in the same order as stop_relay_list_fetch: flag, request, then join.
void HostEngine::stop_device_code_request() {
  if (code_job_.state) {
    {
      std::lock_guard<std::mutex> lock(code_job_.state->mutex);
      code_job_.state->cancel = true;
    }
    code_job_.state->request.cancel();
  }
  join_thread(code_job_.thread);
  code_job_.state.reset();
}

void HostEngine::run_device_code_request(std::shared_ptr<ServerJobState> job, std::string api, std::string code,
                                         std::string name) {
  // The cancel flag goes in along with device_code_wait, whose stop argument lets a wait be cut
  // short as well as the request.
  run_device_registration(api, code, name, &job->request, job->cancel, device_code_wait);
}

}  // namespace kelvaron
