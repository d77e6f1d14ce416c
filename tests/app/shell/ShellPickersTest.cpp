/*
 * Tests the file and folder pickers, mostly against a fake dialog handed in through a creation
 * callback. The fake supplies the chosen items and records the options, title, owner and start
 * folder it was given, which the tests compare after the call. The last test opens the real dialog
 * and closes it from a second thread, because the picker blocks its caller. COM is initialised at
 * the start of each test.
 */
#include "app/shell/ShellPickers.h"

#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

#include "core/base/ProcessFlags.h"
#include "support/ComStub.h"
#include "support/FakeFileDialog.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// Uninitialises COM only when its own call succeeded. As the first local of a test it outlives the
// dialogs and items, which must be released while the apartment still exists.
struct ComApartment {
  ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

using kvtest::FakeDialog;
using kvtest::file_item;
using kvtest::giving;

// An item whose file-system path cannot be read.
class PathlessItem : public kvtest::ComStub<IShellItem, IID_IShellItem> {
 public:
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  // Failing here is what makes the item pathless: a picker gets no file-system path from it.
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN, LPWSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }
};

TEST(PickFiles, AsksForExistingFileSystemFilesAndSkipsUnreadableItems) {
  ComApartment com;
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"b.txt", "b"));
  ASSERT_TRUE(kvtest::write_file(dir / L"文件 a.txt", "a"));
  // The test keeps the reference that new creates until the final Release, so the recorded fields
  // can still be read after the picker has finished.
  FakeDialog* dialog = new FakeDialog;
  // The unreadable item sits in the middle, so the third path shows that the picker carries on
  // after a failure.
  dialog->results = {file_item(dir / L"b.txt"), new PathlessItem, file_item(dir / L"文件 a.txt")};
  // Not a real window; the value is only compared with what the dialog recorded.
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
  // An item is ready in the dialog, so an empty result proves that the cancelled status is
  // respected.
  dialog->show_result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  EXPECT_TRUE(pick_files(nullptr, giving(dialog)).empty());
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", giving(dialog)), L"");

  EXPECT_TRUE(pick_files(nullptr, [](IFileOpenDialog**) { return E_FAIL; }).empty());
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", [](IFileOpenDialog**) { return REGDB_E_CLASSNOTREG; }), L"");

  // The dialog would now succeed, and its shown mark is cleared from the earlier calls. An empty
  // result can therefore come only from the system agent flag, and the counter shows that no
  // dialog was even created.
  dialog->show_result = S_OK;
  dialog->shown = false;
  int created = 0;
  is_system_agent = true;
  EXPECT_TRUE(pick_files(nullptr, giving(dialog, &created)).empty());
  EXPECT_EQ(pick_folder(nullptr, L"t", dir.path(), giving(dialog, &created)), L"");
  // Restored before the remaining checks, since the flag is shared by the whole process.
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
  // With a single choice there is nothing to skip to, so the result is the same empty path as for
  // a cancelled dialog.
  dialog->results = {new PathlessItem};
  EXPECT_EQ(pick_folder(nullptr, nullptr, L"", giving(dialog)), L"");
  dialog->Release();
}

// Presses Escape in the first window titled `title` once it shows.
class EscapePresser {
 public:
  explicit EscapePresser(std::wstring title) : title_(std::move(title)), thread_([this] { run(); }) {}
  // The flag ends the loop and the join waits for it. Destroying a std::thread that is still
  // joinable would terminate the program.
  ~EscapePresser() {
    stop_ = true;
    thread_.join();
  }
  bool found() const { return found_; }

 private:
  void run() {
    const DWORD start = GetTickCount();
    // The subtraction is unsigned, so it stays right when the tick count wraps. After 60 seconds
    // the thread gives up and sends no more keys.
    while (!stop_ && GetTickCount() - start < 60000) {
      if (HWND window = FindWindowW(nullptr, title_.c_str())) {
        found_ = true;
        SetForegroundWindow(window);
        PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 1);
        // The high bits mark the key as previously down and now released, as a real key-up message
        // would; the low part is a repeat count of 1.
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
  // Must remain the last member: members are initialised in declaration order and the thread
  // starts at once, reading the title and both flags.
  std::thread thread_;
};

TEST(PickFiles, TheRealDialogClosedWithEscape) {
  ComApartment com;
  // Started before the picker, which does not return until the dialog closes. The title must match
  // the one pick_files sets, or the window is never found.
  EscapePresser escape(L"选择要发送的文件");
  EXPECT_TRUE(pick_files(nullptr).empty());
  // Without this check a dialog that failed to open would pass too, because it also gives an empty
  // list.
  EXPECT_TRUE(escape.found());
}

}  // namespace
}  // namespace kelvaron
