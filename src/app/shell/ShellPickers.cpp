/*
 * Runs the shell's file-open dialog, for several files or for one folder, and returns plain
 * file-system paths. The short overloads pass the real dialog factory to the long ones, which do
 * the work. Cancelling and failing look the same to the caller: an empty result.
 */
#include "app/shell/ShellPickers.h"

#include <shlobj.h>
#include <wrl/client.h>

#include "core/base/ProcessFlags.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring file_system_path(IShellItem* item) {
  PWSTR text = nullptr;
  if (item == nullptr || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &text)) || text == nullptr) return {};
  // The shell allocates the text and the caller owns it, so it is copied and then released with
  // CoTaskMemFree.
  std::wstring path(text);
  CoTaskMemFree(text);
  return path;
}

// SetOptions replaces the whole set, so the dialog's defaults are read first and kept.
void add_options(IFileOpenDialog* dialog, FILEOPENDIALOGOPTIONS wanted) {
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | wanted);
}

}  // namespace

HRESULT create_file_open_dialog(IFileOpenDialog** dialog) {
  return CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog));
}

std::vector<std::wstring> pick_files(HWND owner) { return pick_files(owner, create_file_open_dialog); }

std::vector<std::wstring> pick_files(HWND owner, const FileDialogFactory& factory) {
  // Tested before the factory is called, so the agent does not even create a dialog.
  if (is_system_agent.load()) return {};
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(factory(dialog.GetAddressOf())) || !dialog) return {};
  add_options(dialog.Get(), FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
  dialog->SetTitle(L"选择要发送的文件");
  // Blocks until the dialog closes; cancelling also comes back as a failure code.
  if (FAILED(dialog->Show(owner))) return {};
  ComPtr<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.GetAddressOf())) || !items) return {};
  DWORD count = 0;
  if (FAILED(items->GetCount(&count))) return {};
  std::vector<std::wstring> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    // An item that cannot be read is skipped, so fewer paths than selected files may come back.
    if (FAILED(items->GetItemAt(i, item.GetAddressOf()))) continue;
    std::wstring path = file_system_path(item.Get());
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

std::wstring pick_folder(HWND owner, const wchar_t* title, const std::wstring& start) {
  return pick_folder(owner, title, start, create_file_open_dialog);
}

std::wstring pick_folder(HWND owner, const wchar_t* title, const std::wstring& start, const FileDialogFactory& factory) {
  if (is_system_agent.load()) return {};
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(factory(dialog.GetAddressOf())) || !dialog) return {};
  add_options(dialog.Get(), FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  if (title != nullptr) dialog->SetTitle(title);
  if (!start.empty()) {
    ComPtr<IShellItem> folder;
    // A start folder that does not resolve is no error: the dialog then chooses its own starting
    // place.
    if (SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_PPV_ARGS(folder.GetAddressOf())))) {
      dialog->SetFolder(folder.Get());
    }
  }
  if (FAILED(dialog->Show(owner))) return {};
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.GetAddressOf()))) return {};
  return file_system_path(item.Get());
}

}  // namespace kelvaron
