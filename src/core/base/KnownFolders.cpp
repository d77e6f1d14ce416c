/*
 * Finds folder paths through the shell. explorer_folder_path walks the open shell windows and
 * follows COM interfaces from the matching one to its folder's id list, which id_list_path turns
 * into text. user_known_folder decides by is_local_system whether known_folder_for looks under the
 * session user's token or the process's own user. Failures come back as empty strings.
 */
#include "core/base/KnownFolders.h"

#include <exdisp.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wtsapi32.h>

#include <vector>

#include "core/base/UniqueHandle.h"


namespace kelvaron {
namespace {

// Extended-length paths can reach about 32767 characters, far beyond MAX_PATH.
constexpr DWORD kIdListPathChars = 32768;
// Holds the TOKEN_USER and the SID stored behind it; a SID takes at most 68 bytes.
constexpr DWORD kTokenUserBytes = 256;

// Releases a COM interface pointer on every way out.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  // A copy would release the same reference twice.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  // Lets go of the held pointer first, since the call that receives this address overwrites it
  // without releasing.
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (ptr_) ptr_->Release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

bool compute_is_local_system() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  // The buffer is read as a TOKEN_USER below, so it needs that type's alignment.
  alignas(TOKEN_USER) unsigned char buffer[kTokenUserBytes];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return false;
  unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof system_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &sid_size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, system_sid) != FALSE;
}

// The folder of the Explorer window `item`, when it is `window`.
std::wstring folder_of_matching_item(IDispatch* item, HWND window) {
  ComRef<IWebBrowserApp> browser;
  if (FAILED(item->QueryInterface(IID_IWebBrowserApp, browser.put_void()))) return {};
  SHANDLE_PTR handle = 0;
  if (FAILED(browser->get_HWND(&handle)) || reinterpret_cast<HWND>(handle) != window) return {};
  // The path to the folder runs from the window's service provider to its shell browser, the
  // active view, the folder view and the folder object, which names its id list.
  ComRef<IServiceProvider> provider;
  if (FAILED(browser->QueryInterface(IID_IServiceProvider, provider.put_void()))) return {};
  ComRef<IShellBrowser> shell_browser;
  if (FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, shell_browser.put_void()))) return {};
  ComRef<IShellView> view;
  if (FAILED(shell_browser->QueryActiveShellView(view.put()))) return {};
  ComRef<IFolderView> folder_view;
  if (FAILED(view->QueryInterface(IID_IFolderView, folder_view.put_void()))) return {};
  ComRef<IPersistFolder2> folder;
  if (FAILED(folder_view->GetFolder(IID_IPersistFolder2, folder.put_void()))) return {};
  PIDLIST_ABSOLUTE id_list = nullptr;
  if (FAILED(folder->GetCurFolder(&id_list)) || !id_list) return {};
  std::wstring path = id_list_path(id_list);
  // GetCurFolder hands the id list over to the caller, so it is freed here once the path has been
  // copied out.
  CoTaskMemFree(id_list);
  return path;
}

}  // namespace

std::wstring id_list_path(PCIDLIST_ABSOLUTE id_list) {
  if (!id_list) return {};
  std::vector<wchar_t> buffer(kIdListPathChars, L'\0');
  if (!SHGetPathFromIDListEx(id_list, buffer.data(), kIdListPathChars, GPFIDL_DEFAULT)) return {};
  // Guarantees a terminator inside the buffer for the string built from the bare pointer.
  buffer.back() = L'\0';
  return buffer.data();
}

std::wstring explorer_folder_path(HWND window) {
  ComRef<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.put_void()))) {
    return {};
  }
  long count = 0;
  if (FAILED(windows->get_Count(&count))) return {};
  for (long i = 0; i < count; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    ComRef<IDispatch> item;
    // Item can succeed without giving an object; such an entry is passed over and the search goes
    // on.
    if (FAILED(windows->Item(index, item.put())) || !item.get()) continue;
    std::wstring path = folder_of_matching_item(item.get(), window);
    // Empty means either another window or an unreadable folder, so the remaining windows are
    // still tried.
    if (!path.empty()) return path;
  }
  return {};
}

bool is_local_system() {
  static const bool value = compute_is_local_system();
  return value;
}

std::wstring user_known_folder(const KNOWNFOLDERID& id, DWORD flags) {
  return known_folder_for(id, is_local_system(), flags);
}

std::wstring known_folder_for(const KNOWNFOLDERID& id, bool of_session_user, DWORD flags) {
  UniqueHandle token;  // none: the process's own user
  if (of_session_user) {
    DWORD session = 0;
    HANDLE raw = nullptr;
    // WTSQueryUserToken needs a privilege that LocalSystem holds. When it fails, or nobody is
    // signed in, the token stays empty and the lookup falls back to the process's own user.
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && WTSQueryUserToken(session, &raw)) token.reset(raw);
  }
  PWSTR buffer = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, flags, token.get(), &buffer);
  std::wstring path;
  if (SUCCEEDED(hr) && buffer) path = buffer;
  // The buffer is to be freed even after a failed call; CoTaskMemFree accepts null.
  CoTaskMemFree(buffer);
  return path;
}

void revert_to_self() { RevertToSelf(); }

}  // namespace kelvaron
