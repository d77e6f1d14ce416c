// Event notification from any thread to slots that run on the UI thread.
//
// An object with something to report owns one Signal per event and calls
// notify from whatever thread it runs on. On the UI thread the slots run at
// once; on any other thread the arguments are moved into one task that holds
// only a weak reference to the slot list and is posted through post_to_ui, so
// the emitter never keeps a Signal alive and an emission whose Signal is gone
// by the time the UI thread runs it is dropped.
//
// connect, Connection::disconnect and every delivery run on the UI thread only,
// which is why the slot list has no lock. notify may be called from any thread
// while the Signal object exists.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/Log.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

// Owns one slot's attachment: destroying it or calling disconnect removes the
// slot. Moves only; a moved-from or disconnected Connection is empty. Owners
// keep their Connections in a list member so that their own destruction
// disconnects them. UI thread only.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::function<void()> disconnect_action) : action_(std::move(disconnect_action)) {}
  Connection(Connection&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      disconnect();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { disconnect(); }

  // Removes the slot; later calls do nothing, and so does a Signal already gone.
  void disconnect() {
    if (!action_) return;
    std::function<void()> action = std::exchange(action_, nullptr);
    action();
  }

 private:
  std::function<void()> action_;
};

template <typename... Args>
class Signal {
 public:
  using Slot = std::function<void(Args...)>;

  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // UI thread. Appends the slot after every slot connected before it.
  Connection connect(Slot slot) {
    if (!slot) {
      LOG_ERROR("signal: refusing to connect an empty slot");
      return Connection();
    }
    const uint64_t id = state_->next_id++;
    state_->slots.push_back(Entry{id, std::move(slot)});
    return Connection([weak = std::weak_ptr<State>(state_), id] {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      auto it = std::find_if(state->slots.begin(), state->slots.end(), [id](const Entry& e) { return e.id == id; });
      if (it != state->slots.end()) state->slots.erase(it);
    });
  }

  // Any thread, while the Signal exists.
  void notify(Args... args) const {
    const uint32_t ui = ui_thread_id();
    if (ui != 0 && ui == GetCurrentThreadId()) {
      // A slot may destroy this Signal (a window closing itself from its own
      // event), so the delivery keeps the State alive on its own and never
      // touches `this` again.
      std::shared_ptr<State> state = state_;
      deliver(*state, args...);
      return;
    }
    post_to_ui([weak = std::weak_ptr<State>(state_), stored = std::tuple<Args...>(std::move(args)...)] {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      std::apply([&state](const Args&... a) { deliver(*state, a...); }, stored);
    });
  }

 private:
  struct Entry {
    uint64_t id;
    Slot fn;
  };
  struct State {
    uint64_t next_id = 1;        // ids are never reused
    std::vector<Entry> slots;    // in connection order
  };

  // UI thread, with `state` held alive by the caller. Slots may connect and
  // disconnect while it runs: it walks a snapshot and calls only the entries
  // still in the live list, each with its own copy of every argument.
  static void deliver(State& state, const Args&... args) {
    const std::vector<Entry> snapshot = state.slots;
    for (const Entry& entry : snapshot) {
      const uint64_t id = entry.id;
      const bool live = std::any_of(state.slots.begin(), state.slots.end(), [id](const Entry& e) { return e.id == id; });
      if (live) entry.fn(args...);
    }
  }

  std::shared_ptr<State> state_;
};

// The instantiations whose argument types exist in the foundation, compiled
// once in Signal.cpp. A wide string is interface text, a byte string UTF-8.
extern template class Signal<>;
extern template class Signal<bool>;
extern template class Signal<bool, bool>;
extern template class Signal<bool, int>;
extern template class Signal<bool, std::wstring>;
extern template class Signal<bool, uint32_t>;
extern template class Signal<int>;
extern template class Signal<int, bool>;
extern template class Signal<int, int>;
extern template class Signal<int, std::wstring>;
extern template class Signal<int, uint64_t>;
extern template class Signal<std::string>;
extern template class Signal<std::vector<std::string>, bool>;
extern template class Signal<std::wstring>;
extern template class Signal<std::wstring, int>;
extern template class Signal<std::wstring, std::wstring>;
extern template class Signal<std::wstring, std::wstring, bool>;
extern template class Signal<std::wstring, std::wstring, uint64_t, bool>;
extern template class Signal<std::wstring, std::wstring, uint16_t>;
extern template class Signal<std::wstring, uint32_t, uint64_t>;
extern template class Signal<uint32_t>;
extern template class Signal<uint32_t, bool>;
extern template class Signal<uint32_t, std::string>;
extern template class Signal<uint32_t, std::wstring>;
extern template class Signal<uint32_t, std::wstring, std::wstring>;
extern template class Signal<uint32_t, uint32_t, uint32_t>;
extern template class Signal<uint32_t, uint64_t, int, int>;
extern template class Signal<uint16_t>;

}  // namespace kelvaron
