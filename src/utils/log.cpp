#include "utils/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>

namespace tl {
namespace {
std::unique_ptr<QFile> &logFile() {
    static std::unique_ptr<QFile> file;
    return file;
}
LogSink g_sink = nullptr;
bool g_stderr = true;
}  // namespace

void setLogFile(const QString &path) {
    auto &file = logFile();
    file.reset();
    if (path.isEmpty()) return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto f = std::make_unique<QFile>(path);
    if (f->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) file = std::move(f);
}

QString logFilePath() { return logFile() ? logFile()->fileName() : QString(); }

void setLogSink(LogSink sink) { g_sink = sink; }
void setLogToStderr(bool enabled) { g_stderr = enabled; }

void logLine(const QString &line) {
    if (g_sink) g_sink(line);
    const QByteArray utf8 = line.toUtf8();
    if (g_stderr) {
        // In one write: standard error is unbuffered, so the line and its end would be two calls,
        // and another writer's output could come between them.
        const QByteArray whole = utf8 + '\n';
        std::fwrite(whole.constData(), 1, size_t(whole.size()), stderr);
    }
    if (auto &file = logFile()) {
        file->write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8());
        file->write(" ");
        file->write(utf8);
        file->write("\n");
        file->flush();
    }
}

}  // namespace tl
