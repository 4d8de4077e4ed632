#pragma once
// What the window gives back once it has settled after a page change: memory the pages it left
// no longer hold, and the resident copies of files the work before it read.
#include <QByteArray>
#include <QList>

namespace tl {

/// One mapping of a file into this process, as /proc/self/smaps lists it.
struct FileMapping {
    quintptr start = 0, end = 0;
    bool writable = false;
    QByteArray path;
    /// Resident pages of a read-only mapping that are this process's own copies (relocated
    /// constants): they exist nowhere else. Not counted for writable mappings.
    qint64 privatePages = 0;
};

/// This process's mappings of files (anonymous memory and special mappings left out); none when
/// they cannot be read whole.
QList<FileMapping> fileMappings();

/// At once: the script engines of the window collect their garbage and drop the compiled
/// components no object uses, the C library hands its free heap pages back, and the resident pages
/// of read-only mappings of regular files that hold no pages of their own (program and library
/// code, constants, fonts) are unmapped. Those stay in the system's file cache: whatever runs next
/// maps them again from there, so only what the window still uses becomes resident again (the
/// kernel maps a whole neighbourhood of a file at each touch, far more than start-up used).
void releaseIdleMemory();

/// Runs `releaseIdleMemory` `delayMs` after the last call (a page change restarts the wait).
void releaseIdleMemorySoon(int delayMs = 3000);

}  // namespace tl
