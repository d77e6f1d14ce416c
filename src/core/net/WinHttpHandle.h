// Owner of one WinHTTP handle (session, connection, request or WebSocket).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <utility>

namespace kelvaron {

// Copying is deleted, so a handle can only be moved from one owner to another.
class WinHttpHandle {
 public:
  WinHttpHandle() = default;
  explicit WinHttpHandle(HINTERNET handle) : handle_(handle) {}
  ~WinHttpHandle() { reset(); }

  // Moving empties the source, so its destructor has nothing left to close.
  WinHttpHandle(WinHttpHandle&& other) noexcept : handle_(other.release()) {}
  WinHttpHandle& operator=(WinHttpHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET release() { return std::exchange(handle_, nullptr); }
  // Stores the new handle first, then closes the one held before; called without an argument it
  // just closes.
  void reset(HINTERNET handle = nullptr) {
    HINTERNET old = std::exchange(handle_, handle);
    if (old) WinHttpCloseHandle(old);
  }

 private:
  HINTERNET handle_ = nullptr;
};

}  // namespace kelvaron
