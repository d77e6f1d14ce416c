// Stand-ins for the Windows Runtime's consent verifier, which Wine does not
// register: an operation that completes with a chosen value (at once, from
// another thread) or never, counting its cancellations, and the two factory
// interfaces that hand such operations out.
#pragma once

#include <windows.h>

#include <atomic>
#include <thread>

#include "app/main/lock/WindowsHello.h"

namespace kvtest {

// Only what the code under test calls is implemented; IInspectable's own
// methods answer E_NOTIMPL.
template <typename Base>
class FakeInspectable : public Base {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count after the decrement is kept in a local because the object may already be deleted
  // when the value is returned.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  virtual ~FakeInspectable() = default;
  // An object is born holding its creator's reference, so the factories below hand out a new one
  // without a further AddRef, and the receiver's single Release frees it.
  std::atomic<ULONG> refs_{1};
};

// One script is shared by pointer among the factories and operations made from it, so it must
// outlive them. The counters are atomic, but value and completes are plain: set them before a
// request starts, since a handler may read the result on another thread.
struct HelloScript {
  int32_t value = 0;
  bool completes = true;
  std::atomic<int> cancels{0};
  std::atomic<int> started{0};
};

template <typename T>
class FakeOperation final : public FakeInspectable<kelvaron::IConsentOperation<T>> {
 public:
  explicit FakeOperation(HelloScript* script) : script_(script) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The null pointer is never read; its type alone picks the interface id that belongs to T.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kelvaron::consent_operation_iid(static_cast<T*>(nullptr)))) {
      *out = static_cast<kelvaron::IConsentOperation<T>*>(this);
    } else if (IsEqualIID(iid, kAsyncInfo)) {
      *out = &info_;
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // Both faces share one count, so this single AddRef covers whichever pointer was handed out.
    this->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Completed(kelvaron::IConsentCompletedHandler<T>* handler) override {
    // The handler is neither kept nor called here, so the caller sees an accepted operation that
    // stays pending until it gives up by itself.
    if (!script_->completes) return S_OK;
    // Both references are taken before the thread starts, because the caller may drop its own as
    // soon as this returns. A new operation goes from 1 to 2 here; if the caller releases first,
    // the thread's Release takes it from 1 to 0 and deletes it there.
    handler->AddRef();
    this->AddRef();
    std::thread([this, handler] {
      // The status is Completed whatever the script says; a refusal is told only through the value
      // that GetResults returns.
      handler->Invoke(this, Completed);
      handler->Release();
      this->Release();
    }).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(kelvaron::IConsentCompletedHandler<T>**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(T* result) override {
    *result = static_cast<T>(script_->value);
    return S_OK;
  }

 private:
  static constexpr IID kAsyncInfo = {0x00000036, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The operation's IAsyncInfo face; its references are the operation's.
  class Info final : public IAsyncInfo {
   public:
    explicit Info(FakeOperation* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      // Forwarding to the owner keeps one COM identity: IUnknown asked through either face gives
      // the same pointer.
      return owner_->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Id(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Cancel() override {
      // Cancelling is only counted. It does not call the handler, nor does it stop a completion
      // already under way.
      ++owner_->script_->cancels;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

   private:
    // A plain pointer, since this face is a member of its owner and a counted reference would keep
    // the owner alive forever.
    FakeOperation* owner_;
  };
  HelloScript* script_;
  Info info_{this};
};

class FakeStatics final : public FakeInspectable<kelvaron::IUserConsentVerifierStatics> {
 public:
  explicit FakeStatics(HelloScript* script) : script_(script) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CheckAvailabilityAsync(
      kelvaron::IConsentOperation<kelvaron::ConsentAvailability>** result) override {
    // Availability checks and verifications add to the same counter, so one of each leaves it at
    // 2.
    ++script_->started;
    *result = new FakeOperation<kelvaron::ConsentAvailability>(script_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RequestVerificationAsync(HSTRING,
                                                     kelvaron::IConsentOperation<kelvaron::ConsentResult>**) override {
    return E_NOTIMPL;
  }

 private:
  HelloScript* script_;
};

class FakeInterop final : public FakeInspectable<kelvaron::IUserConsentVerifierInterop> {
 public:
  explicit FakeInterop(HelloScript* script) : script_(script) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE RequestVerificationForWindowAsync(HWND, HSTRING, REFIID riid, void** operation) override {
    // A request for another interface is turned away before it is counted and leaves the output
    // untouched.
    if (!IsEqualIID(riid, kelvaron::consent_operation_iid(static_cast<kelvaron::ConsentResult*>(nullptr)))) {
      return E_NOINTERFACE;
    }
    ++script_->started;
    *operation = static_cast<kelvaron::IConsentOperation<kelvaron::ConsentResult>*>(
        new FakeOperation<kelvaron::ConsentResult>(script_));
    return S_OK;
  }

 private:
  HelloScript* script_;
};

// Installs the stand-in Runtime for its lifetime.
class FakeHello {
 public:
  explicit FakeHello(uint32_t timeoutMs = 3000) {
    seam_.initialize = [] { return S_OK; };
    // Each call makes a new factory object around the same script. The lambda holds this object's
    // address, so it must not be moved or copied while installed.
    seam_.factory = [this](REFIID iid, void** out) -> HRESULT {
      if (IsEqualIID(iid, kelvaron::kIidConsentStatics)) {
        *out = static_cast<kelvaron::IUserConsentVerifierStatics*>(new FakeStatics(&script));
      } else if (IsEqualIID(iid, kelvaron::kIidConsentInterop)) {
        *out = static_cast<kelvaron::IUserConsentVerifierInterop*>(new FakeInterop(&script));
      } else {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      return S_OK;
    };
    seam_.availabilityTimeoutMs = timeoutMs;
    seam_.verifyTimeoutMs = timeoutMs;
    kelvaron::set_hello_seam_for_tests(&seam_);
  }
  // The seam is taken out before the members it points to are destroyed.
  ~FakeHello() { kelvaron::set_hello_seam_for_tests(nullptr); }

  HelloScript script;

 private:
  kelvaron::HelloSeam seam_;
};

}  // namespace kvtest
