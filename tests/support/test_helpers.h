#pragma once
// Small helpers that many tests share.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QStringList>

#include "utils/json.h"

namespace tl::test {

/// JSON written as a literal in a test.
inline Json jsonText(const char *text) { return Json::parse(text); }

/// The log lines caught since the test installed `captureLog` with setLogSink.
inline QStringList &capturedLog() {
    static QStringList lines;
    return lines;
}
inline void captureLog(const QString &line) { capturedLog() << line; }

/// Writes `bytes` to `path` (replacing it, creating its folder) and returns the path.
inline QString writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    return path;
}

/// Writes `bytes` to the file `name` in `dir` and returns its path.
inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
    return writeFile(dir.filePath(name), bytes);
}

/// The message of the `Refusal` that `call` throws, or "<no refusal>".
template <typename Refusal, typename F>
std::string refusalOf(F call) {
    try {
        call();
    } catch (const Refusal &e) {
        return e.message().toStdString();
    }
    return "<no refusal>";
}

}  // namespace tl::test
