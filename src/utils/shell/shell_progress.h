#pragma once
// A snapshot of a running shell command, delivered ten times a second while it runs.
#include <QString>

namespace tl {

struct ShellProgress {
    QString output;           // the last 50 lines of the output file's last 4096 bytes
    int elapsedSeconds = 0;   // whole seconds since the run started
    int lineCount = 0;        // lines in those last 4096 bytes
    qint64 byteCount = 0;     // size of the output file
    bool operator==(const ShellProgress &) const = default;
};

}  // namespace tl
