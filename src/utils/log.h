#pragma once
#include <QString>

namespace tl {
/// Debug lines carry a bracketed tag at their start ("[init] start"). They go to stderr and,
/// once a log file is set, to that file as well. Never pass secrets here.
void logLine(const QString &line);
/// Directs log lines to a file (appended). An empty path stops file logging.
void setLogFile(const QString &path);
QString logFilePath();
/// Receives every line (tests use it to assert on log output). Pass nullptr to remove.
using LogSink = void (*)(const QString &line);
void setLogSink(LogSink sink);
/// Silences stderr echo (file and sink still receive lines).
void setLogToStderr(bool enabled);
}  // namespace tl
