#pragma once
// What the window gives back once it has settled after a page change: memory the pages it left
// no longer hold, and the resident copies of files the work before it read.
#include <QByteArray>
#include <QList>

#include <utility>

namespace tl {

/// One mapping of a file into this process, as /proc/self/smaps lists it.
struct FileMapping {
    quintptr start = 0, end = 0;
    bool writable = false;
    /// Where in the file the mapping begins, and the file's inode.
    quint64 offset = 0, inode = 0;
    QByteArray path;
    /// Resident pages of a read-only mapping that are this process's own copies (relocated
    /// constants): they exist nowhere else. Not counted for writable mappings.
    qint64 privatePages = 0;
    /// The address ranges [first, second) of a read-only mapping whose pages are mapped in.
    QList<std::pair<quintptr, quintptr>> presentRanges;
};

/// This process's mappings of files (anonymous memory and special mappings left out); none when
/// they cannot be read whole.
QList<FileMapping> fileMappings();

/// Offers the kernel the resident pages of read-only mappings of regular files that hold no pages
/// of their own (program and library code, constants, fonts): the kernel takes back from this
/// process those no other process maps. Start-up leaves far more of them mapped than the window
/// uses (the kernel maps a whole neighbourhood of a file at each touch). Taking a page back also
/// drops it from the system's file cache, so the same ranges are read into that cache again
/// (without mapping them): the next start of the program, and this window when it touches them
/// again, find them there instead of waiting for the disk.
void pageOutCleanFilePages();

/// At once: the script engines of the window collect their garbage and drop the compiled
/// components no object uses and the C library hands its free heap pages back; then, on a worker
/// thread, `pageOutCleanFilePages`.
void releaseIdleMemory();

/// Runs `releaseIdleMemory` `delayMs` after the last call (a page change restarts the wait).
void releaseIdleMemorySoon(int delayMs = 3000);

}  // namespace tl
