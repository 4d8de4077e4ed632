/*
 * Writes files so that readers see either the old content or the complete new content, and turns
 * failures into text for the user. writeJsonFileAtomic hands its dump to writeFileAtomic, which
 * sends the bytes through writeAllBytes into a QSaveFile and commits it last. Failures after the
 * folder step get their wording from fileErrorText.
 */
#include "utils/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

namespace tl {

namespace {
#ifdef EDQUOT
// Not every platform defines EDQUOT, hence the guard.
const int kDiskFullErrors[] = {ENOSPC, EDQUOT};  // the disk, or the user's quota
#else
const int kDiskFullErrors[] = {ENOSPC};
#endif
}  // namespace

bool isDiskFullError(const QFileDevice &file) {
    // Qt keeps the system's text of the error, not its number.
    const QString text = file.errorString();
    for (int full : kDiskFullErrors)
        if (text == qt_error_string(full)) return true;
    return false;
}

QString fileErrorText(const QFileDevice &file) {
    // Going through ENOSPC gives a full quota the same wording as a full disk.
    return isDiskFullError(file) ? fileErrorText(kDiskFullErrors[0]) : file.errorString();
}

QString fileErrorText(int systemError) {
    for (int full : kDiskFullErrors)
        if (systemError == full) return QStringLiteral("磁盘空间不足");
    return qt_error_string(systemError);
}

bool writeAllBytes(QFileDevice &file, const QByteArray &bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        // If 4 of 10 bytes go out, the next round offers the remaining 6 from offset 4.
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) return false;
        done += written;
    }
    return file.flush();
}

bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error) *error = QStringLiteral("cannot create folder ") + info.absolutePath();
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = fileErrorText(file);
        return false;
    }
    if (!writeAllBytes(file, bytes)) {
        // The reason is read before cancelWriting, which sets an error text of its own.
        if (error) *error = fileErrorText(file);
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error) *error = fileErrorText(file);
        return false;
    }
    return true;
}

bool writeJsonFileAtomic(const QString &path, const Json &value, QString *error) {
    return writeFileAtomic(path, QByteArray::fromStdString(value.dump(2)), error);
}

std::optional<QByteArray> readFileBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

}  // namespace tl
