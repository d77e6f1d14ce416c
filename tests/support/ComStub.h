// Reference counting and QueryInterface for test fakes of COM interfaces: a
// fake derives from ComStub<Interface, IID_Interface> and writes only the
// methods its test needs; one that also answers for the interfaces its
// interface derives from names them in extra_interface.
#pragma once

#include <windows.h>

#include <atomic>

namespace kvtest {

template <class Iface, const IID& kIid>
class ComStub : public Iface {
 public:
  virtual ~ComStub() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == kIid || extra_interface(iid)) {
      *out = static_cast<Iface*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual bool extra_interface(REFIID) { return false; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace kvtest
