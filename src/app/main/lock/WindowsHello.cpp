/*
 * Turns two asynchronous Windows Runtime calls into blocking ones and maps their outcomes to small
 * result codes. hello_availability and hello_verify follow the same path: initialise the Runtime
 * on the calling thread, get an interface from the verifier's factory, start an operation and pass
 * it to await_operation. There a CompletionHandler sets an event on which the thread waits. The
 * Runtime's entry points are found by name at run time, so a missing one ends as an ordinary
 * failure code. In test builds g_seam can replace the initialisation, the factory and the
 * time-outs.
 */
#include "app/main/lock/WindowsHello.h"

#include <wrl/client.h>

#include <atomic>
#include <climits>
#include <memory>

#include "core/base/Log.h"

using Microsoft::WRL::ComPtr;

namespace kelvaron {
namespace {

constexpr wchar_t kVerifierClass[] = L"Windows.Security.Credentials.UI.UserConsentVerifier";
constexpr int32_t kRoInitMultithreaded = 1;
// No import library defines IID_IAsyncInfo.
constexpr IID kIidAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#if defined(KELVARON_TEST_BUILD)
// Holds only the address, so a seam must stay alive while it is installed. Atomic because worker
// threads read it.
std::atomic<const HelloSeam*> g_seam{nullptr};
#endif

using RoInitializeFn = HRESULT(WINAPI*)(int32_t);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using WindowsCreateStringReferenceFn = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);

// Finds combase.dll only if the process has already loaded it. Callers keep the answer in a
// static, so a null from the first call stays too, and lookup then goes to the API set each time.
FARPROC combase_proc(const char* name) {
  HMODULE combase = GetModuleHandleW(L"combase.dll");
  return combase ? GetProcAddress(combase, name) : nullptr;
}

// The API set's module stays loaded: the function is called through it.
template <typename F>
F lookup(F cached, const wchar_t* apiSet, const char* name) {
  if (cached) return cached;
  HMODULE module = LoadLibraryW(apiSet);
  return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

RoGetActivationFactoryFn activation_fn() {
  static const auto cached = reinterpret_cast<RoGetActivationFactoryFn>(combase_proc("RoGetActivationFactory"));
  return lookup(cached, L"api-ms-win-core-winrt-l1-1-0.dll", "RoGetActivationFactory");
}

// A string reference over `text`, which must outlive its use; null (the
// empty string) when the function is missing or fails.
HSTRING winrt_string_ref(const std::wstring& text) {
  static const auto cached =
      reinterpret_cast<WindowsCreateStringReferenceFn>(combase_proc("WindowsCreateStringReference"));
  const auto create = lookup(cached, L"api-ms-win-core-winrt-string-l1-1-0.dll", "WindowsCreateStringReference");
  // Backs the returned handle, so it has to outlive this function. There is one per thread and the
  // next call on that thread overwrites it: a reference must be used up before another is made.
  thread_local HSTRING_HEADER header;
  HSTRING out = nullptr;
  if (!create || FAILED(create(text.c_str(), static_cast<UINT32>(text.size()), &header, &out))) return nullptr;
  return out;
}

HRESULT initialize() {
#if defined(KELVARON_TEST_BUILD)
  if (const HelloSeam* seam = g_seam.load(); seam && seam->initialize) return seam->initialize();
#endif
  return winrt_initialize();
}

bool verifier_factory(REFIID iid, void** out) {
  HRESULT hr = E_FAIL;
#if defined(KELVARON_TEST_BUILD)
  if (const HelloSeam* seam = g_seam.load(); seam && seam->factory) {
    hr = seam->factory(iid, out);
  } else
#endif
  {
    hr = winrt_activation_factory(kVerifierClass, iid, out);
  }
  // A success code with a null pointer counts as a failure, so callers can use the interface
  // without checking it. This needs `*out` to start as null, which ReleaseAndGetAddressOf ensures.
  if (SUCCEEDED(hr) && *out) return true;
  LOG_WARN("windows hello: the system component is not available (0x%08lx)", static_cast<unsigned long>(hr));
  return false;
}

uint32_t timeout(bool verify) {
#if defined(KELVARON_TEST_BUILD)
  if (const HelloSeam* seam = g_seam.load()) return verify ? seam->verifyTimeoutMs : seam->availabilityTimeoutMs;
#endif
  return verify ? kHelloVerifyTimeoutMs : kHelloAvailabilityTimeoutMs;
}

// Signals the wait's event when the operation completes. The event is
// shared with the wait: whichever lets go last closes it.
template <typename T>
class CompletionHandler final : public IConsentCompletedHandler<T> {
 public:
  explicit CompletionHandler(std::shared_ptr<void> event) : event_(std::move(event)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // The null pointer only selects the overload for T. One pointer serves both ids because the
    // handler interface derives from IUnknown alone.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, consent_handler_iid(static_cast<T*>(nullptr)))) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    // A failed exchange reloads `now`, so the loop retries with the current count; it stops at
    // LONG_MAX instead of overflowing.
    LONG now = count_.load();
    while (now < LONG_MAX && !count_.compare_exchange_weak(now, now + 1)) {
    }
    return static_cast<ULONG>(now < LONG_MAX ? now + 1 : now);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG now = count_.load();
    while (now > 0 && !count_.compare_exchange_weak(now, now - 1)) {
    }
    const LONG left = now > 0 ? now - 1 : 0;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // Also runs when the operation was cancelled or failed. The status can be ignored because
  // GetResults then returns an error to await_operation.
  HRESULT STDMETHODCALLTYPE Invoke(IConsentOperation<T>*, AsyncStatus) override {
    SetEvent(event_.get());
    return S_OK;
  }

 private:
  ~CompletionHandler() = default;
  // Starts with the creator's own reference, which await_operation gives back at its end.
  std::atomic<LONG> count_{1};
  std::shared_ptr<void> event_;
};

// The interface id of a parameterised interface is a name-based GUID of its
// signature (the Windows Runtime's rule, SHA-1 in the version-5 layout); the
// values below were computed from these signatures:
//   pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};enum(Windows.Security.Credentials.UI.X;i4))  IAsyncOperation
//   pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Security.Credentials.UI.X;i4))  its handler
// with X = UserConsentVerifierAvailability and UserConsentVerificationResult.
constexpr IID kAvailabilityOperation = {0xddd384f3, 0xd818, 0x5d83, {0xab, 0x4b, 0x32, 0x11, 0x9c, 0x28, 0x58, 0x7c}};
constexpr IID kAvailabilityHandler = {0x28988174, 0xace2, 0x5c15, {0xa0, 0xdf, 0x58, 0x0a, 0x26, 0xd9, 0x42, 0x94}};
constexpr IID kResultOperation = {0xfd596ffd, 0x2318, 0x558f, {0x9d, 0xbe, 0xd2, 0x1d, 0xf4, 0x37, 0x64, 0xa5}};
constexpr IID kResultHandler = {0x0cffc6c9, 0x4c2b, 0x5cd4, {0xb3, 0x8c, 0x7b, 0x8d, 0xf3, 0xff, 0x5a, 0xfb}};

}  // namespace

const IID kIidConsentStatics = {0xaf4f3f91, 0x564c, 0x4ddc, {0xb8, 0xb5, 0x97, 0x34, 0x47, 0x62, 0x7c, 0x65}};
const IID kIidConsentInterop = {0x39e050c3, 0x4e74, 0x441a, {0x8d, 0xc0, 0xb8, 0x11, 0x04, 0xdf, 0x94, 0x9c}};

const IID& consent_operation_iid(ConsentAvailability*) { return kAvailabilityOperation; }
const IID& consent_operation_iid(ConsentResult*) { return kResultOperation; }
const IID& consent_handler_iid(ConsentAvailability*) { return kAvailabilityHandler; }
const IID& consent_handler_iid(ConsentResult*) { return kResultHandler; }

HRESULT winrt_initialize() {
  static const auto cached = reinterpret_cast<RoInitializeFn>(combase_proc("RoInitialize"));
  const auto init = lookup(cached, L"api-ms-win-core-winrt-l1-1-0.dll", "RoInitialize");
  // In the multithreaded apartment the completion arrives on another thread, so await_operation
  // can block without pumping messages. A thread that is already a single-threaded apartment gets
  // an error here, which the callers answer as unsupported or unusable.
  return init ? init(kRoInitMultithreaded) : CO_E_NOTINITIALIZED;
}

HRESULT winrt_activation_factory(const wchar_t* className, REFIID iid, void** out) {
  const RoGetActivationFactoryFn get = activation_fn();
  if (!get) return CO_E_NOTINITIALIZED;
  // The string reference points into this buffer, so it must live until `get` returns.
  const std::wstring name(className);
  return get(winrt_string_ref(name), iid, out);
}

// Registers the handler, then waits on its event. After a time-out the operation is cancelled but
// its end is not awaited, so Invoke may still come once this function has returned; it finds the
// event open because the handler holds a share of it.
template <typename T>
bool await_operation(IConsentOperation<T>* operation, uint32_t timeoutMs, T* result) {
  // Manual-reset, so the event stays set when the operation completes before the wait begins.
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!raw) return false;
  std::shared_ptr<void> event(raw, CloseHandle);
  auto* handler = new CompletionHandler<T>(event);
  bool done = false;
  if (SUCCEEDED(operation->put_Completed(handler))) {
    if (WaitForSingleObject(event.get(), timeoutMs) == WAIT_OBJECT_0) {
      done = SUCCEEDED(operation->GetResults(result));
    } else {
      ComPtr<IAsyncInfo> info;
      if (SUCCEEDED(operation->QueryInterface(kIidAsyncInfo, reinterpret_cast<void**>(info.GetAddressOf()))) &&
          info) {
        info->Cancel();
      }
    }
  }
  handler->Release();
  return done;
}

// The template's body is in this file, so other sources can link only to the two types
// instantiated here.
template bool await_operation<ConsentAvailability>(IConsentOperation<ConsentAvailability>*, uint32_t,
                                                   ConsentAvailability*);
template bool await_operation<ConsentResult>(IConsentOperation<ConsentResult>*, uint32_t, ConsentResult*);

int hello_availability() {
  if (FAILED(initialize())) return kHelloUnsupported;
  ComPtr<IUserConsentVerifierStatics> statics;
  if (!verifier_factory(kIidConsentStatics, reinterpret_cast<void**>(statics.ReleaseAndGetAddressOf()))) return kHelloUnsupported;
  ComPtr<IConsentOperation<ConsentAvailability>> operation;
  if (FAILED(statics->CheckAvailabilityAsync(operation.GetAddressOf())) || !operation) return kHelloUnsupported;
  ConsentAvailability value{};
  if (!await_operation(operation.Get(), timeout(false), &value)) return kHelloUnsupported;
  // Every value other than Available, known or not, is answered as not set up; a time-out has
  // already left as unsupported.
  return value == ConsentAvailability::Available ? kHelloAvailable : kHelloNotSetUp;
}

// Takes the raw number because ConsentResult names only some of the values. For example, 6 gives
// kHelloCancelled, while 1 (no device) reaches the default and gives kHelloUnusable.
int hello_result_of(int32_t verification) {
  switch (verification) {
    case 0: return kHelloVerified;
    case 4:  // device busy
    case 5:  // retries exhausted
      return kHelloFailed;
    case 6: return kHelloCancelled;
    default: return kHelloUnusable;  // absent, not configured, disabled by policy, or unknown
  }
}

int hello_verify(HWND owner, const std::wstring& message) {
  if (FAILED(initialize())) return kHelloUnusable;
  ComPtr<IUserConsentVerifierInterop> interop;
  if (!verifier_factory(kIidConsentInterop, reinterpret_cast<void**>(interop.ReleaseAndGetAddressOf()))) return kHelloUnusable;
  ComPtr<IConsentOperation<ConsentResult>> operation;
  const HRESULT hr = interop->RequestVerificationForWindowAsync(owner, winrt_string_ref(message), kResultOperation,
                                                                reinterpret_cast<void**>(operation.GetAddressOf()));
  if (FAILED(hr) || !operation) {
    LOG_WARN("windows hello: the verification prompt could not be opened (0x%08lx)", static_cast<unsigned long>(hr));
    return kHelloUnusable;
  }
  // The zero value equals Verified, so `value` may be read only after await_operation has returned
  // true. A prompt left unanswered for 180000 ms, three minutes, therefore ends as kHelloFailed.
  ConsentResult value{};
  if (!await_operation(operation.Get(), timeout(true), &value)) return kHelloFailed;
  return hello_result_of(static_cast<int32_t>(value));
}

#if defined(KELVARON_TEST_BUILD)
void set_hello_seam_for_tests(const HelloSeam* seam) { g_seam.store(seam); }
#endif

}  // namespace kelvaron
