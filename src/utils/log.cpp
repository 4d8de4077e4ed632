#include "utils/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>
#include <mutex>

namespace tl {
namespace {
std::unique_ptr<QFile> &logFile() {
    static std::unique_ptr<QFile> file;
    return file;
}
LogSink g_sink = nullptr;
bool g_stderr = true;
/// Lines come from several threads (the backend's server loops): the sink and the file take one at a time.
std::mutex g_logLock;
}  // namespace

void setLogFile(const QString &path) {
    std::lock_guard lock(g_logLock);
    auto &file = logFile();
    file.reset();
    if (path.isEmpty()) return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto f = std::make_unique<QFile>(path);
    if (f->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) file = std::move(f);
}

QString logFilePath() { return logFile() ? logFile()->fileName() : QString(); }

void setLogSink(LogSink sink) {
    std::lock_guard lock(g_logLock);
    g_sink = sink;
}
void setLogToStderr(bool enabled) { g_stderr = enabled; }

void logLine(const QString &line) {
    const QByteArray utf8 = line.toUtf8();
    if (g_stderr) {
        // In one write: standard error is unbuffered, so the line and its end would be two calls,
        // and another writer's output could come between them.
        const QByteArray whole = utf8 + '\n';
        std::fwrite(whole.constData(), 1, size_t(whole.size()), stderr);
    }
    std::lock_guard lock(g_logLock);
    if (g_sink) g_sink(line);
    if (auto &file = logFile()) {
        file->write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8());
        file->write(" ");
        file->write(utf8);
        file->write("\n");
        file->flush();
    }
}

}  // namespace tl
