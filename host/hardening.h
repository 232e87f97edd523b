// What the process does about its own memory before it holds any secret: no
// core file and no other process of the user reading or tracing it.
#pragma once

namespace orvanel::host {

// Marks the process not dumpable (PR_SET_DUMPABLE 0: no core file, no ptrace
// attach and no /proc/<pid>/mem for other processes of the same user) and sets
// the core-file limit to zero, so a crash never writes the database key or
// the private keys to disk. Throws std::runtime_error when the system refuses.
void keepMemoryPrivate();

}  // namespace orvanel::host
