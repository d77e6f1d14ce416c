// Opening the clipboard the same way everywhere: up to 5 tries, 10 ms apart,
// closed again by the destructor. Locking a global block for reading or
// writing, unlocked by the destructor.
#pragma once

#include <windows.h>

namespace kelvaron {

class ClipboardOpen {
 public:
  explicit ClipboardOpen(HWND owner);
  ~ClipboardOpen();
  ClipboardOpen(const ClipboardOpen&) = delete;
  ClipboardOpen& operator=(const ClipboardOpen&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

class GlobalLocked {
 public:
  explicit GlobalLocked(HGLOBAL block) : block_(block), data_(block ? GlobalLock(block) : nullptr) {}
  ~GlobalLocked() {
    if (data_) GlobalUnlock(block_);
  }
  GlobalLocked(const GlobalLocked&) = delete;
  GlobalLocked& operator=(const GlobalLocked&) = delete;
  void* data() const { return data_; }
  size_t size() const { return data_ ? GlobalSize(block_) : 0; }

 private:
  HGLOBAL block_;
  void* data_;
};

}  // namespace kelvaron
