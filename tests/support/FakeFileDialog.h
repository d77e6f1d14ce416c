// A file-open dialog that tests hand to the shell pickers through their
// factory: it records what it is asked and answers with the items it holds,
// or with the Show result it is given (a cancel, a failure).
#pragma once

#include <gtest/gtest.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "app/shell/ShellPickers.h"
#include "support/ComStub.h"

namespace kvtest {

// Takes over one reference to each item it is given and releases them when destroyed. A caller
// that wants to keep its own references must add one per item before constructing the array.
class ItemArray : public ComStub<IShellItemArray, IID_IShellItemArray> {
 public:
  explicit ItemArray(std::vector<IShellItem*> items) : items_(std::move(items)) {}
  ~ItemArray() override {
    for (IShellItem* item : items_) item->Release();
  }
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD index, IShellItem** item) override {
    // An index at or past the end fails without writing *item; a valid one gives the caller a
    // reference to release.
    if (index >= items_.size()) return E_INVALIDARG;
    *item = items_[index];
    (*item)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<IShellItem*> items_;
};

// A file-open dialog that records what it is asked and answers as told.
class FakeDialog : public ComStub<IFileOpenDialog, IID_IFileOpenDialog> {
 public:
  // SetOptions replaces the whole value, so a caller that sets its flags without first merging
  // those from GetOptions loses FOS_NOCHANGEDIR, and a test can see that here.
  FILEOPENDIALOGOPTIONS options = FOS_NOCHANGEDIR;  // as if the dialog had some of its own
  std::wstring title;
  // Tells a title set to an empty string from one that was never set.
  bool title_set = false;
  std::wstring folder;  // file-system path of the item given to SetFolder
  bool shown = false;
  HWND owner = nullptr;
  // Returned by Show as it is; it does not affect what GetResult and GetResults answer.
  HRESULT show_result = S_OK;
  // The dialog releases each item in its destructor, so an item from file_item can be added
  // without a further AddRef.
  std::vector<IShellItem*> results;  // owned

  ~FakeDialog() override {
    for (IShellItem* item : results) item->Release();
  }

  // Opens no window and returns at once, leaving the owner for the test to compare.
  HRESULT STDMETHODCALLTYPE Show(HWND window) override {
    shown = true;
    owner = window;
    return show_result;
  }
  HRESULT STDMETHODCALLTYPE SetFileTypes(UINT, const COMDLG_FILTERSPEC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileTypeIndex(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFileTypeIndex(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IFileDialogEvents*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS value) override {
    options = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* value) override {
    *value = options;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultFolder(IShellItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFolder(IShellItem* item) override {
    LPWSTR path = nullptr;
    // An item without a file-system path leaves folder as it was, and the call still succeeds. The
    // shell allocates the path, so it is copied into folder before being freed.
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      folder = path;
      CoTaskMemFree(path);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFolder(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentSelection(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFileName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTitle(LPCWSTR text) override {
    title = text;
    title_set = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOkButtonLabel(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileNameLabel(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResult(IShellItem** item) override {
    // Gives the first item even when several are held; with none it fails and leaves *item
    // unwritten.
    if (results.empty()) return E_UNEXPECTED;
    *item = results[0];
    (*item)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddPlace(IShellItem*, FDAP) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close(HRESULT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetClientGuid(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearClientData() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFilter(IShellItemFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** items) override {
    // The dialog and the new array each release every item, so the array needs references of its
    // own. An item at count 1 goes to 2 here, back to 1 when the array goes, and to 0 with the
    // dialog. Empty results still give a valid array, of count 0.
    for (IShellItem* item : results) item->AddRef();
    *items = new ItemArray(results);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray**) override { return E_NOTIMPL; }

 protected:
  // IFileOpenDialog derives from both of these interfaces, so a caller may ask for the dialog by
  // either id.
  bool extra_interface(REFIID riid) override { return riid == __uuidof(IFileDialog) || riid == __uuidof(IModalWindow); }
};

// Returns an item whose reference belongs to the caller. If the shell cannot resolve the path, the
// test is marked failed but runs on, and the result is null.
inline IShellItem* file_item(const std::wstring& path) {
  IShellItem* item = nullptr;
  EXPECT_HRESULT_SUCCEEDED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item)));
  return item;
}

// A factory that hands out `dialog` (one more reference each time).
inline kelvaron::FileDialogFactory giving(FakeDialog* dialog, int* calls = nullptr) {
  // Captures both pointers as they are, without a reference, so the dialog and the counter must
  // outlive the last call of the factory.
  return [dialog, calls](IFileOpenDialog** out) {
    if (calls != nullptr) ++*calls;
    dialog->AddRef();
    *out = dialog;
    return S_OK;
  };
}

}  // namespace kvtest
