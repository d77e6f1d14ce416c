/*
 * Moves whole buffers over a socket, repeating send or recv until the full length is done. A false
 * result doesn't tell how many bytes had already passed.
 */
#include "core/net/SocketIo.h"

#include <algorithm>
#include <climits>

namespace kelvaron {

bool send_all(SOCKET socket, const void* data, size_t length) {
  if (!socket) return false;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // send takes an int length, so a larger buffer goes out in pieces of at most INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int sent = send(socket, p, chunk, 0);
    if (sent <= 0) return false;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool recv_exact(SOCKET socket, void* data, size_t length) {
  if (!socket) return false;
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int got = recv(socket, p, chunk, 0);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace kelvaron
