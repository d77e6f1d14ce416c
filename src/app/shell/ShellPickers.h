// The shell's dialogs that pick files to send or a folder. Never shown by the
// system-host agent, which runs under the system account on the user's
// desktop. UI thread, in a COM apartment; both are modal.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// The shell's file-open dialog (shobjidl.h): the header is a large part of
// every unit that includes this one, and only the name is used here.
struct IFileOpenDialog;

namespace kelvaron {

// Creates the file-open dialog; tests hand in one of their own.
using FileDialogFactory = std::function<HRESULT(IFileOpenDialog** dialog)>;
HRESULT create_file_open_dialog(IFileOpenDialog** dialog);

// Existing file-system files, several at once; empty when cancelled.
std::vector<std::wstring> pick_files(HWND owner);
std::vector<std::wstring> pick_files(HWND owner, const FileDialogFactory& factory);

// A file-system folder, starting in `start` when it resolves; empty when
// cancelled. `title` may be null.
std::wstring pick_folder(HWND owner, const wchar_t* title, const std::wstring& start);
std::wstring pick_folder(HWND owner, const wchar_t* title, const std::wstring& start, const FileDialogFactory& factory);

}  // namespace kelvaron
