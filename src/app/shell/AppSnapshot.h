// The "app\tsnap:<folder>" command: saves every toolkit window of the UI
// thread as a PNG picture into a folder. Called on the UI thread for trusted
// senders by the command pipe, and directly by tests and the gallery.
#pragma once

#include <string>

namespace kelvaron {

// Longest folder the snapshot command accepts, in UTF-16 units.
constexpr size_t kMaxSnapshotFolder = 260;

// False unless the text begins with exactly "app\tsnap:". The rest names the
// folder; only an absolute drive path ("C:\...") of at most kMaxSnapshotFolder
// units is accepted (an empty, relative, UNC or device path is refused with a
// warning and nothing is written). The folder is created when missing, every
// window is saved and "snap: N window(s) saved to <folder>" is logged.
bool run_app_snapshot(const std::string& text);

// Whether a folder is an absolute drive path the snapshot command accepts.
bool is_snapshot_folder(const std::wstring& folder);

}  // namespace kelvaron
