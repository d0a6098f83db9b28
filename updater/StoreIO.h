// File-system checks and flushes for the store's files.
//
// Reading never waits: a FIFO, a device or a folder where a file is expected is told apart
// before anything opens it. Replacing a file goes through a temporary file that reaches the
// disk before it is renamed into place, so a power loss leaves the old file or the new one,
// never an empty one. Stateless; any thread.
#ifndef KORVEL_STOREIO_H
#define KORVEL_STOREIO_H

#include <cstdint>

enum class PathKind : uint8_t {
    MISSING = 0,      // nothing there (or a parent is not a folder)
    REGULAR_FILE = 1, // a regular file, after following links
    OTHER = 2,        // a folder, FIFO, device, socket, or an entry that cannot be examined
};

// What the path names; MISSING for a null path.
PathKind StorePathKind(const char* path);

// Flushes the file's data to the disk; false when it cannot be opened or flushed.
bool SyncFileToDisk(const char* path);

// Flushes the folder's entries (a rename into it) to the disk; false on failure.
bool SyncFolderToDisk(const char* path);

// Puts a closed temporary file in place of target: its data reach the disk first, then it is
// renamed, then the rename reaches the disk. False (target untouched) when the data cannot
// be flushed or the rename fails.
bool SyncAndRename(const char* temporary, const char* target);

// True for the name of a temporary file of this program (".NAME.tmp-PID-N" or
// "NAME.tmp-PID-N" beside the file it replaces) whose writing process no longer runs: what a
// killed program left behind. *pid receives the writer's process id.
bool IsStaleTemporary(const char* name, int* pid);

#endif
