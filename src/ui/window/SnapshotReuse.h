// Held on a thread that saves many window snapshots (the gallery): while one
// lives, Window::SnapshotToPng on that thread draws into the one snapshot
// surface it keeps, grown to the largest window asked, instead of a new
// target each time (each a new Direct3D device, whose set-up takes long under
// Wine's software renderer). Used on the thread that made it only.
#pragma once

#include <memory>

#include "ui/draw/Surface.h"

namespace ui {

class SnapshotReuse {
 public:
  SnapshotReuse();
  ~SnapshotReuse();
  SnapshotReuse(const SnapshotReuse&) = delete;
  SnapshotReuse& operator=(const SnapshotReuse&) = delete;

  // The kept surface of the innermost one alive on this thread; null when
  // there is none (or its surface could not be set up).
  static Surface* Current();

 private:
  std::unique_ptr<Surface> surface_;
  SnapshotReuse* outer_ = nullptr;
};

}  // namespace ui
