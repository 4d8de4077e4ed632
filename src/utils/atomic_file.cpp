#include "utils/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace tl {

bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error) *error = QStringLiteral("cannot create folder ") + info.absolutePath();
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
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
