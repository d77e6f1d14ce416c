/*
 * Keeps a per-thread stack of surfaces linked through outer_, so instances must be destroyed in
 * the reverse order of their creation.
 */
#include "ui/window/SnapshotReuse.h"

namespace ui {
namespace {

thread_local SnapshotReuse* t_current = nullptr;

}  // namespace

SnapshotReuse::SnapshotReuse() : surface_(std::make_unique<Surface>()), outer_(t_current) {
  if (!surface_->Init()) surface_.reset();
  t_current = this;
}

SnapshotReuse::~SnapshotReuse() { t_current = outer_; }

Surface* SnapshotReuse::Current() { return t_current ? t_current->surface_.get() : nullptr; }

}  // namespace ui
