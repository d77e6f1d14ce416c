// The access-request dialog's content: what the person at this computer is
// asked about one waiting controller. Pure: the queue, the placement and the
// answer belong to the main window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/kit/Dialog.h"
#include "engine/host/HostTypes.h"

namespace kelvaron {

// "需由本机用户操作", with " · 另有 %1 个请求" while others wait behind it.
std::wstring accessHint(size_t queued);

// The permission bits the dialog offers for `request`: those a guest may
// hold (or all), within what the mode it asks for can use.
uint32_t accessOfferedBits(const AuthRequest& request, bool guest);

// The dialog of `request`: `guest` offers only the bits a guest may hold,
// `served` counts the controllers already served, `queued` the requests in
// the queue (this one included), `leftMs` the time to its deadline (0: no
// countdown), `held` that it waited behind another dialog (both buttons wait).
DialogSpec accessRequestSpec(const AuthRequest& request, bool guest, int served, size_t queued, int64_t leftMs,
                             bool held);

}  // namespace kelvaron
