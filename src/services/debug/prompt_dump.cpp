#include "services/debug/prompt_dump.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {
namespace {

std::function<QDateTime()> &dumpClock() {
    static std::function<QDateTime()> c;
    return c;
}

QDateTime now() { return dumpClock() ? dumpClock()() : QDateTime::currentDateTime(); }

/// Creates a file that did not exist before, so that a dump never replaces an earlier one: two
/// dumps within the same millisecond get "_2", "_3", … after the time (sorting after the first).
QString createNewFile(QFile &file, const QString &folder, const QString &stem, QString *error) {
    for (int n = 1; n <= 1000; ++n) {
        const QString name = stem + (n == 1 ? QString() : QStringLiteral("_") + QString::number(n)) +
                             QStringLiteral(".json");
        const QString path = QDir(folder).filePath(name);
        file.setFileName(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return path;
        if (!file.exists()) break;  // failed for another reason than a taken name
    }
    *error = file.errorString();
    return {};
}

}  // namespace

void PromptDump::setClockForTesting(std::function<QDateTime()> c) { dumpClock() = std::move(c); }

void PromptDump::dump(const Json &request, const QString &userId) {
    try {
        const QString folder = FileToolsSandbox::promptLogsPath(userId.isEmpty() ? QStringLiteral("anon") : userId);
        if (!QDir().mkpath(folder)) throw StateError(QStringLiteral("cannot create folder ") + folder);

        // Local time with milliseconds; ":" is not allowed in file names everywhere.
        const QString stamp = now().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).replace(u':', u'-');
        // Invalid UTF-8 in a string is replaced rather than losing the whole dump.
        const std::string text = request.dump(2, ' ', false, Json::error_handler_t::replace);

        QFile file;
        QString error;
        const QString path = createNewFile(file, folder, QStringLiteral("prompt_") + stamp, &error);
        if (path.isEmpty()) throw StateError(error);
        const qint64 written = file.write(text.data(), qint64(text.size()));
        const bool flushed = file.flush();
        if (written != qint64(text.size()) || !flushed) {
            error = file.errorString();
            file.close();
            file.remove();
            throw StateError(error);
        }
        file.close();

        logLine(QStringLiteral("[prompt_dump] wrote ") + path);
        QTimer::singleShot(0, [folder] { _prune(folder); });
    } catch (const TlError &e) {
        logLine(QStringLiteral("[prompt_dump] write failed: ") + e.message());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[prompt_dump] write failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logLine(QStringLiteral("[prompt_dump] write failed: unknown error"));
    }
}

void PromptDump::_prune(const QString &folder) {
    try {
        QStringList paths;
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &info : entries)
            if (info.filePath().endsWith(QStringLiteral(".json"))) paths << info.filePath();
        if (paths.size() <= kMaxFiles) return;
        // The names carry the time, so path order is age order.
        std::sort(paths.begin(), paths.end());
        for (qsizetype i = 0; i < paths.size() - kMaxFiles; ++i) QFile::remove(paths.at(i));
    } catch (...) {
        // Pruning is best effort.
    }
}

}  // namespace tl
