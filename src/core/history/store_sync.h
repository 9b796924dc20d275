// syncStores: the persistence pass's sync of every target's history.
//
// Each store's sync() forces its files to disk one by one; with thousands of
// targets that is thousands of file syncs (and journal commits) every pass.
// syncStores keeps the same promise (every record appended before the call
// is on stable storage when it returns) with one sync per file system: the
// stores hand their buffers to the system, the file system is synced once,
// and only then are their files marked clean. Where the file system cannot
// be synced as a whole (the env does not offer it, or it fails) each store
// falls back to its own sync(), which also reports the errors per file.
//
// Thread safety: as the stores' own methods; the stores' locks are held
// only while flushing and marking, never during the file system sync.
#pragma once

#include <memory>
#include <span>

#include "core/history/tstore.h"

namespace tarnd::core {

void syncStores(std::span<const std::shared_ptr<tstore>> stores);

}  // namespace tarnd::core
