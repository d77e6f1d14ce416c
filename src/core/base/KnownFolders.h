// Shell and known folders, also of the console session's user when this
// process runs as LocalSystem (the service's agent): such a process must see
// that user's Desktop, Documents and Startup, not those of the system profile.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <string>

namespace kelvaron {

// The file-system path of a shell item id list; empty on failure.
std::wstring id_list_path(PCIDLIST_ABSOLUTE id_list);

// The folder shown by the Explorer window `window`; empty when the window is
// not an Explorer window or the folder cannot be read. The caller has entered
// a COM apartment.
std::wstring explorer_folder_path(HWND window);

// The process token's user is LocalSystem. Computed once.
bool is_local_system();

// The known folder of the session's user (see above); empty on failure.
// `flags` are SHGetKnownFolderPath's (KF_FLAG_DONT_VERIFY also names a
// folder that does not exist at the moment).
std::wstring user_known_folder(const KNOWNFOLDERID& id, DWORD flags = 0);

// user_known_folder with the choice made by the caller: `of_session_user` looks
// the folder up under the token of the user signed in to this process's
// session, otherwise under the process's own user.
std::wstring known_folder_for(const KNOWNFOLDERID& id, bool of_session_user, DWORD flags = 0);

// Ends the calling thread's impersonation.
void revert_to_self();

}  // namespace kelvaron
