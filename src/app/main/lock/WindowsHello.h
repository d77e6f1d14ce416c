// Windows Hello through the Windows Runtime's user consent verifier, looked
// up at run time so that the program runs where the Runtime is missing:
// whether Hello is ready, and one verification with the system's prompt.
// Both block their thread (a worker's, never the UI thread's) on the
// asynchronous operation, with a time-out after which it is cancelled.
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <asyncinfo.h>
#include <hstring.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

// hello_availability
constexpr int kHelloAvailable = 0;
constexpr int kHelloNotSetUp = 1;
constexpr int kHelloUnsupported = 2;
// hello_verify
constexpr int kHelloVerified = 0;
constexpr int kHelloCancelled = 1;
constexpr int kHelloFailed = 2;
constexpr int kHelloUnusable = 3;

constexpr uint32_t kHelloAvailabilityTimeoutMs = 10000;
constexpr uint32_t kHelloVerifyTimeoutMs = 180000;

int hello_availability();
int hello_verify(HWND owner, const std::wstring& message);
// A verification result of the system (UserConsentVerificationResult) as
// hello_verify answers it.
int hello_result_of(int32_t verification);

// The two enumerations the verifier's operations carry (32-bit values).
enum class ConsentAvailability : int32_t { Available = 0 };
enum class ConsentResult : int32_t { Verified = 0, DeviceNotPresent = 1, Canceled = 6 };

template <typename T>
struct IConsentOperation;

template <typename T>
struct IConsentCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IConsentOperation<T>* operation, AsyncStatus status) = 0;
};

// IAsyncOperation<T> of the Windows SDK for the two enumerations above.
template <typename T>
struct IConsentOperation : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IConsentCompletedHandler<T>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IConsentCompletedHandler<T>** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

struct IUserConsentVerifierStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CheckAvailabilityAsync(IConsentOperation<ConsentAvailability>** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestVerificationAsync(HSTRING message,
                                                             IConsentOperation<ConsentResult>** result) = 0;
};

struct IUserConsentVerifierInterop : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestVerificationForWindowAsync(HWND appWindow, HSTRING message, REFIID riid,
                                                                      void** operation) = 0;
};

extern const IID kIidConsentStatics;
extern const IID kIidConsentInterop;
// The parameterised interface ids of IAsyncOperation<T> and of its
// completion handler, computed once from their signatures.
const IID& consent_operation_iid(ConsentAvailability*);
const IID& consent_operation_iid(ConsentResult*);
const IID& consent_handler_iid(ConsentAvailability*);
const IID& consent_handler_iid(ConsentResult*);

// The Windows Runtime entry points, looked up in combase.dll (or the API
// sets) on first use.
HRESULT winrt_initialize();
HRESULT winrt_activation_factory(const wchar_t* className, REFIID iid, void** out);

// Waits for the operation up to `timeoutMs`; cancels it (IAsyncInfo) when
// it does not finish in time. True with `result` filled when it finished
// and its results could be read.
template <typename T>
bool await_operation(IConsentOperation<T>* operation, uint32_t timeoutMs, T* result);

#if defined(KELVARON_TEST_BUILD)
// Stands in for the Runtime: `initialize` and `factory` replace
// winrt_initialize and the verifier's activation factory; the time-outs
// replace the two waits. Null restores the real ones.
struct HelloSeam {
  std::function<HRESULT()> initialize;
  std::function<HRESULT(REFIID iid, void** out)> factory;
  uint32_t availabilityTimeoutMs = kHelloAvailabilityTimeoutMs;
  uint32_t verifyTimeoutMs = kHelloVerifyTimeoutMs;
};
void set_hello_seam_for_tests(const HelloSeam* seam);
#endif

}  // namespace kelvaron
