// PeerItem: the shell item that stands for the other computer in the
// progress dialog's "from" and "to" lines. It names the peer and nothing more.
#include <shlwapi.h>

#include <atomic>

#include "app/transfer/SystemProgress.h"

namespace kelvaron {

namespace {

// A COM object with its own reference count. Its destructor is private, so it can only live on the
// heap and end through Release.
class PeerItem final : public IShellItem {
 public:
  PeerItem(std::wstring display, std::wstring parsing) : displayName_(std::move(display)), parsingName_(std::move(parsing)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IShellItem) {
      *out = static_cast<IShellItem*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem** out) override {
    if (out) *out = nullptr;
    return MK_E_NOOBJECT;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN form, LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The peer has no file system path or URL on this computer, so these forms fail instead of
    // returning text that could be taken for a local path.
    if (form == SIGDN_FILESYSPATH || form == SIGDN_URL) return E_FAIL;
    // The two absolute parsing forms give the remote folder text and the remaining forms give the
    // peer's name. SHStrDupW allocates with the COM task allocator, which is how the caller
    // expects to free the result.
    const bool parsing = form == SIGDN_DESKTOPABSOLUTEPARSING || form == SIGDN_DESKTOPABSOLUTEEDITING;
    return SHStrDupW((parsing ? parsingName_ : displayName_).c_str(), out);
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF mask, SFGAOF* out) override {
    if (out) *out = 0;
    // No attribute is ever set, so S_OK, meaning that the result matches the mask, is right only
    // for an empty mask.
    return mask != 0 ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem* other, SICHINTF, int* order) override {
    // Equality is identity: two items made from the same names still compare as different.
    const bool same = other == static_cast<IShellItem*>(this);
    if (order) *order = same ? 0 : 1;
    return same ? S_OK : S_FALSE;
  }

 private:
  ~PeerItem() = default;
  std::atomic<ULONG> refs_{1};
  std::wstring displayName_;
  std::wstring parsingName_;
};

}  // namespace

Microsoft::WRL::ComPtr<IShellItem> make_peer_item(const std::wstring& displayName, const std::wstring& parsingName) {
  Microsoft::WRL::ComPtr<IShellItem> item;
  // Attach takes over the reference that refs_ starts with. Assigning the raw pointer would add a
  // second one, and the item would never be freed.
  item.Attach(new PeerItem(displayName, parsingName));
  return item;
}

}  // namespace kelvaron
