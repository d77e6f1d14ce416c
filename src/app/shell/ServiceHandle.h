// Owner of a service control manager handle (the manager or one service).
#pragma once

#include <windows.h>

#include <utility>

namespace kelvaron {

// Sole owner of its handle: it can be moved but not copied, since two owners would close the same
// handle twice. Closing the handle neither stops nor deletes the service.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() { reset(); }
  ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Must not be given the handle it already holds, because that one is closed here and would stay
  // stored.
  void reset(SC_HANDLE handle = nullptr) {
    SC_HANDLE old = std::exchange(handle_, handle);
    if (old) CloseServiceHandle(old);
  }

 private:
  SC_HANDLE handle_ = nullptr;
};

}  // namespace kelvaron
