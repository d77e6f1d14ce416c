// Whole-buffer sends and exact-length receives on a blocking socket: what the
// link handshake and its sealed records need. Socket 0 means no socket.
#pragma once

#include <winsock2.h>

#include <cstddef>

#include "core/net/Net.h"  // set_socket_timeouts

namespace kelvaron {

// Repeats send until every byte went out; false on any error or time-out.
bool send_all(SOCKET socket, const void* data, size_t length);

// Repeats recv until `length` bytes arrived; false when a receive returns 0
// (peer closed) or less (error, time-out).
bool recv_exact(SOCKET socket, void* data, size_t length);

}  // namespace kelvaron
