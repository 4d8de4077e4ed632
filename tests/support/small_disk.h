#pragma once
// A folder on a file system of its own that fills up after a few hundred KB: a tmpfs mounted
// over it (this needs root), for tests of what a full disk does. Where nothing can be mounted,
// `mounted()` is false and `error()` says why, so that the test takes its other road openly.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace tl::test {

class SmallDisk {
public:
    SmallDisk(const QString &dir, qint64 bytes) : _dir(dir) {
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options(bytes).constData()) == 0) {
            _mounted = true;
        } else {
            _error = QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    ~SmallDisk() {
        if (_mounted) ::umount2(QFile::encodeName(_dir).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return _mounted; }
    QString error() const { return _error; }

    /// Fills the file system to its last byte with a file of its own; false when not mounted.
    bool fill() {
        if (!_mounted) return false;
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return false;
        const QByteArray chunk(4096, 'x');
        while (filler.write(chunk) > 0) {
        }
        while (filler.write(chunk.left(1)) > 0) {  // the last bytes of a page
        }
        return true;
    }
    /// Takes the file `fill` made away again.
    void free() { QFile::remove(fillerPath()); }

    /// Gives the file system a new size, keeping what it holds ("space is freed").
    bool resize(qint64 bytes) {
        return _mounted && ::mount("tmpfs", QFile::encodeName(_dir).constData(), "tmpfs", MS_REMOUNT,
                                   options(bytes).constData()) == 0;
    }

private:
    QString fillerPath() const { return _dir + QStringLiteral("/.filler"); }
    static QByteArray options(qint64 bytes) { return "size=" + QByteArray::number(bytes); }

    QString _dir;
    bool _mounted = false;
    QString _error;
};

}  // namespace tl::test
