#include "utils/shell/shell_temp_dir.h"

#include "utils/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <QFileInfo>

#include <cerrno>

#ifdef Q_OS_WIN
#include <QCoreApplication>
#include <QTemporaryDir>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tl {

namespace {

QString g_path;

#ifdef Q_OS_WIN
// The per-user temporary folder of Windows is already private to the user.
bool isPrivateDir(const QByteArray &path) {
    const QFileInfo info(QFile::decodeName(path));
    return info.isDir() && !info.isSymLink();
}

QString resolvePrivateDir() {
    const QString base = QDir::tempPath() + QStringLiteral("/tl-shell");
    if (QDir().mkpath(base) && isPrivateDir(QFile::encodeName(base))) return base;
    throw StateError(QStringLiteral("Cannot create a private temporary folder below ") + QDir::tempPath());
}

int processId() { return static_cast<int>(QCoreApplication::applicationPid()); }

bool createNew(const QString &path, bool &exists) {
    QFile file(path);
    exists = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    file.close();
    return true;
}
#else
bool isPrivateDir(const QByteArray &path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

int processId() { return static_cast<int>(::getpid()); }

bool createNew(const QString &path, bool &exists) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    exists = errno == EEXIST;
    return false;
}

QString resolvePrivateDir() {
    const QString base = QDir::tempPath() + QStringLiteral("/tl-") + QString::number(::getuid());
    const QByteArray encoded = QFile::encodeName(base);
    if (::mkdir(encoded.constData(), 0700) == 0 || errno == EEXIST) {
        if (isPrivateDir(encoded)) return base;
    }
    // Squatted or unusable: make a random private folder instead.
    QByteArray tmpl = QFile::encodeName(base + QStringLiteral("-XXXXXX"));
    if (char *made = ::mkdtemp(tmpl.data())) return QFile::decodeName(made);
    throw StateError(QStringLiteral("Cannot create a private temporary folder below ") + QDir::tempPath());
}
#endif

QString suffix() {
    static quint64 counter = 0;
    return QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + QStringLiteral("_") +
           QString::number(processId()) + QStringLiteral("_") + QString::number(++counter);
}

}  // namespace

QString ShellTempDir::path() {
    if (!g_path.isEmpty() && isPrivateDir(QFile::encodeName(g_path))) return g_path;
    g_path = resolvePrivateDir();
    return g_path;
}

QString ShellTempDir::uniquePath(const QString &prefix) { return path() + u'/' + prefix + suffix(); }

QString ShellTempDir::createExclusiveFile(const QString &prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = uniquePath(prefix);
        bool exists = false;
        if (createNew(candidate, exists)) return candidate;
        if (!exists) break;
    }
    throw StateError(QStringLiteral("Cannot create a temporary file in ") + path());
}

void ShellTempDir::setPathForTesting(const QString &path) {
    g_path.clear();
    if (path.isEmpty()) return;
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    g_path = path;
}

}  // namespace tl
