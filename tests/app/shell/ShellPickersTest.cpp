#include "app/shell/ShellPickers.h"

#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

#include "core/base/ProcessFlags.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

struct ComApartment {
  ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

// Reference counting for the stand-ins below.
template <typename Interface>
class Unknown : public Interface {
 public:
  virtual ~Unknown() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(Interface) || extra_interface(riid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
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

// An item whose file-system path cannot be read.
class PathlessItem : public Unknown<IShellItem> {
 public:
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN, LPWSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }
};

class ItemArray : public Unknown<IShellItemArray> {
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
class FakeDialog : public Unknown<IFileOpenDialog> {
 public:
  FILEOPENDIALOGOPTIONS options = FOS_NOCHANGEDIR;  // as if the dialog had some of its own
  std::wstring title;
  bool title_set = false;
  std::wstring folder;  // file-system path of the item given to SetFolder
  bool shown = false;
  HWND owner = nullptr;
  HRESULT show_result = S_OK;
  std::vector<IShellItem*> results;  // owned

  ~FakeDialog() override {
    for (IShellItem* item : results) item->Release();
  }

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
    for (IShellItem* item : results) item->AddRef();
    *items = new ItemArray(results);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray**) override { return E_NOTIMPL; }

 protected:
  bool extra_interface(REFIID riid) override { return riid == __uuidof(IFileDialog) || riid == __uuidof(IModalWindow); }
};

IShellItem* file_item(const std::wstring& path) {
  IShellItem* item = nullptr;
  EXPECT_HRESULT_SUCCEEDED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item)));
  return item;
}

// A factory that hands out `dialog` (one more reference each time).
FileDialogFactory giving(FakeDialog* dialog, int* calls = nullptr) {
  return [dialog, calls](IFileOpenDialog** out) {
    if (calls != nullptr) ++*calls;
    dialog->AddRef();
    *out = dialog;
    return S_OK;
  };
}

TEST(PickFiles, AsksForExistingFileSystemFilesAndSkipsUnreadableItems) {
  ComApartment com;
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"b.txt", "b"));
  ASSERT_TRUE(kvtest::write_file(dir / L"文件 a.txt", "a"));
  FakeDialog* dialog = new FakeDialog;
  dialog->results = {file_item(dir / L"b.txt"), new PathlessItem, file_item(dir / L"文件 a.txt")};
  const HWND owner = reinterpret_cast<HWND>(0x1234);
  const std::vector<std::wstring> paths = pick_files(owner, giving(dialog));
  EXPECT_EQ(paths, (std::vector<std::wstring>{dir / L"b.txt", dir / L"文件 a.txt"}));
  EXPECT_EQ(dialog->options, static_cast<FILEOPENDIALOGOPTIONS>(FOS_NOCHANGEDIR | FOS_ALLOWMULTISELECT |
                                                                 FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST));
  EXPECT_EQ(dialog->title, L"选择要发送的文件");
  EXPECT_EQ(dialog->owner, owner);
  dialog->Release();
}

TEST(PickFiles, NothingWhenCancelledFailedOrTheSystemHostAgent) {
  ComApartment com;
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"a.txt", "a"));
  FakeDialog* dialog = new FakeDialog;
  dialog->results = {file_item(dir / L"a.txt")};
  dialog->show_result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  EXPECT_TRUE(pick_files(nullptr, giving(dialog)).empty());
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", giving(dialog)), L"");

  EXPECT_TRUE(pick_files(nullptr, [](IFileOpenDialog**) { return E_FAIL; }).empty());
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", [](IFileOpenDialog**) { return REGDB_E_CLASSNOTREG; }), L"");

  dialog->show_result = S_OK;
  dialog->shown = false;
  int created = 0;
  is_system_agent = true;
  EXPECT_TRUE(pick_files(nullptr, giving(dialog, &created)).empty());
  EXPECT_EQ(pick_folder(nullptr, L"t", dir.path(), giving(dialog, &created)), L"");
  is_system_agent = false;
  EXPECT_EQ(created, 0);
  EXPECT_FALSE(dialog->shown);
  dialog->Release();
}

TEST(PickFolder, FoldersOnlyStartingWhereAsked) {
  ComApartment com;
  kvtest::TempDir dir;
  ASSERT_TRUE(CreateDirectoryW((dir / L"目标").c_str(), nullptr));

  FakeDialog* dialog = new FakeDialog;
  dialog->results = {file_item(dir / L"目标")};
  EXPECT_EQ(pick_folder(nullptr, L"选择文件夹", dir.path(), giving(dialog)), dir / L"目标");
  EXPECT_EQ(dialog->options,
            static_cast<FILEOPENDIALOGOPTIONS>(FOS_NOCHANGEDIR | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM));
  EXPECT_EQ(dialog->title, L"选择文件夹");
  EXPECT_EQ(dialog->folder, dir.path());
  dialog->Release();

  // No title and a start folder that does not resolve: neither is set.
  dialog = new FakeDialog;
  dialog->results = {file_item(dir / L"目标")};
  EXPECT_EQ(pick_folder(nullptr, nullptr, dir / L"missing", giving(dialog)), dir / L"目标");
  EXPECT_FALSE(dialog->title_set);
  EXPECT_EQ(dialog->folder, L"");
  dialog->Release();

  // A result without a file-system path.
  dialog = new FakeDialog;
  dialog->results = {new PathlessItem};
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", giving(dialog)), L"");
  dialog->Release();
}

// Presses Escape in the first window titled `title` once it shows.
class EscapePresser {
 public:
  explicit EscapePresser(std::wstring title) : title_(std::move(title)), thread_([this] { run(); }) {}
  ~EscapePresser() {
    stop_ = true;
    thread_.join();
  }
  bool found() const { return found_; }

 private:
  void run() {
    const DWORD start = GetTickCount();
    while (!stop_ && GetTickCount() - start < 60000) {
      if (HWND window = FindWindowW(nullptr, title_.c_str())) {
        found_ = true;
        SetForegroundWindow(window);
        PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 1);
        PostMessageW(window, WM_KEYUP, VK_ESCAPE, 0xC0000001);
        Sleep(200);  // pressed again while the window stays
        continue;
      }
      Sleep(20);
    }
  }

  std::wstring title_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  std::thread thread_;
};

TEST(PickFiles, TheRealDialogClosedWithEscape) {
  ComApartment com;
  EscapePresser escape(L"选择要发送的文件");
  EXPECT_TRUE(pick_files(nullptr).empty());
  EXPECT_TRUE(escape.found());
}

}  // namespace
}  // namespace kelvaron
