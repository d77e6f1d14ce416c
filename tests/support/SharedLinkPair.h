// A host and a controller link connected over loopback, each held by a shared
// handle as the engines hold theirs, I/O started on both.
#pragma once

#include <memory>

#include "core/link/Link.h"

namespace kvtest {

struct SharedLinkPair {
  std::shared_ptr<kelvaron::Link> host = std::make_shared<kelvaron::Link>();
  std::shared_ptr<kelvaron::Link> controller = std::make_shared<kelvaron::Link>();
  bool ok = false;
  SharedLinkPair();
  ~SharedLinkPair();  // closes whichever link is still held
};

}  // namespace kvtest
