#include "services/coding_workspace/cc_text_file_editor_model.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "utils/atomic_file.h"

namespace tl {

CcTextFileEditorModel::CcTextFileEditorModel(QString fileName, QString filePath, QObject *parent)
    : QObject(parent), _filePath(std::move(filePath)), _fileName(std::move(fileName)) {
    _pendingCheck.setSingleShot(true);
    _pendingCheck.setInterval(kCheckDelayMs);
}

void CcTextFileEditorModel::notify() {
    if (!_isDisposed) Q_EMIT changed();
}

void CcTextFileEditorModel::setDirty(bool dirty) {
    if (_isDirty == dirty) return;
    _isDirty = dirty;
    if (!_isDisposed) Q_EMIT dirtyChanged(dirty);
}

void CcTextFileEditorModel::advanceMtime(const QDateTime &time) {
    if (!time.isValid()) return;
    if (_resolvedMtime && *_resolvedMtime > time) return;
    _resolvedMtime = time;
}

std::optional<QDateTime> CcTextFileEditorModel::diskMtime() const {
    const QFileInfo info(_filePath);
    if (!info.exists()) return std::nullopt;
    const QDateTime time = info.lastModified();
    return time.isValid() ? std::optional(time) : std::nullopt;
}

bool CcTextFileEditorModel::detectReadonly() const {
    const QFileInfo info(_filePath);
    if (!info.exists()) return false;  // status unreadable: counts as writable
    return !(info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

/// What one read of the file found; made without the model, so that it may run on a worker.
struct EditorFileRead {
    std::optional<QString> error;
    bool missing = false;
    bool tooLarge = false;
    bool binary = false;  // looks binary, in a normal read (nothing decoded)
    bool looksBinary = false;
    QString text;
    FileEncoding encoding = FileEncoding::utf8();
    QDateTime mtime;
};

namespace {

EditorFileRead readEditorFile(const QString &path, bool forced, qint64 maxSize) {
    EditorFileRead out;
    const QFileInfo info(path);
    if (!info.exists() || info.isDir()) {
        out.missing = !info.exists();
        out.error = info.isDir() ? QStringLiteral("Not a file: ") + path : QStringLiteral("File not found: ") + path;
        return out;
    }
    if (!forced && info.size() > maxSize) {
        out.tooLarge = true;
        return out;
    }
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw FileEncodingError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + fileErrorText(file));
        const QByteArray bytes = file.readAll();
        const FileEncodingDetection detected = detectFileEncoding(bytes);
        if (detected.looksBinary && !forced) {
            out.binary = true;
            return out;
        }
        out.text = decodeFileText(bytes, detected.encoding);
        out.encoding = detected.encoding;
        out.looksBinary = detected.looksBinary;
        out.mtime = info.lastModified();
    } catch (const TlError &e) {
        out.error = e.message();
    } catch (const std::exception &e) {
        out.error = QString::fromLocal8Bit(e.what());
    }
    return out;
}

}  // namespace

void CcTextFileEditorModel::read(ReadMode mode) { apply(readEditorFile(_filePath, mode == ReadMode::forced, kMaxFileSize), mode); }

void CcTextFileEditorModel::apply(const EditorFileRead &read, ReadMode mode) {
    _isLoading = false;
    if (read.error) {
        _isMissing = read.missing;
        _error = read.error;
        return;
    }
    if (read.tooLarge) {
        _isTooLarge = true;
        return;
    }
    if (read.binary) {
        _isBinary = true;
        return;
    }
    _text = read.text;
    _encoding = read.encoding;
    _forcedBinary = read.looksBinary;
    if (mode == ReadMode::forced) {
        _isTooLarge = false;
        _isBinary = false;
    }
    advanceMtime(read.mtime);
    _isReadonly = _forcedBinary || detectReadonly();
    _isMissing = false;
    _error.reset();
}

void CcTextFileEditorModel::load() {
    read(ReadMode::normal);
    notify();
}

void CcTextFileEditorModel::reload() {
    _hasExternalChange = false;
    _hasConflict = false;
    read(ReadMode::normal);
    if (_isDisposed) return;
    Q_EMIT reloaded();
    notify();
}

QCoro::Task<void> CcTextFileEditorModel::forceLoad() {
    // A file past the size limit may be huge: it is read and decoded on a worker, and the model
    // shows it loading meanwhile.
    QPointer<CcTextFileEditorModel> self(this);
    _isLoading = true;
    notify();
    const EditorFileRead read = co_await QtConcurrent::run(readEditorFile, _filePath, true, kMaxFileSize);
    if (!self || _isDisposed) co_return;
    apply(read, ReadMode::forced);
    if (!_error) Q_EMIT reloaded();
    notify();
}

QCoro::Task<SaveResult> CcTextFileEditorModel::save(QString text) {
    if (_isReadonly) co_return SaveResult{SaveStatus::failure, QStringLiteral("File is readonly")};
    if (_resolvedMtime && isUsable()) {
        if (const auto disk = diskMtime(); disk && *disk > *_resolvedMtime) {
            _hasConflict = true;
            notify();
            co_return SaveResult{SaveStatus::conflict, {}};
        }
    }
    const qint64 versionAtStart = _version;
    QByteArray bytes;
    try {
        bytes = encodeFileText(text, _encoding);
    } catch (const TlError &e) {
        co_return SaveResult{SaveStatus::failure, e.message()};  // nothing written
    }
    // Written beside the file and renamed over it: a full disk leaves the old file whole.
    const QString path = _filePath;
    QPointer<CcTextFileEditorModel> self(this);
    // The future is a named local: GCC 12 destroys temporaries of a co_await expression twice.
    QFuture<QString> writing = QtConcurrent::run([path, bytes] {
        QString error;
        return writeFileAtomic(path, bytes, &error) ? QString() : (error.isEmpty() ? QStringLiteral("write failed") : error);
    });
    const QString writeError = co_await writing;
    if (!self) co_return SaveResult{writeError.isEmpty() ? SaveStatus::success : SaveStatus::failure, writeError};
    if (!writeError.isEmpty()) co_return SaveResult{SaveStatus::failure, writeError};
    if (_version == versionAtStart) setDirty(false);  // edits during the write keep the tab dirty
    _text = text;
    if (const auto disk = diskMtime()) advanceMtime(*disk);
    _hasConflict = false;
    notify();
    co_return SaveResult{SaveStatus::success, {}};
}

void CcTextFileEditorModel::markContentChanged() {
    ++_version;
    setDirty(true);
}

void CcTextFileEditorModel::markClean() {
    ++_version;
    setDirty(false);
}

void CcTextFileEditorModel::scheduleCheck(bool recreated) {
    _pendingCheck.stop();
    _pendingCheck.disconnect(this);
    connect(&_pendingCheck, &QTimer::timeout, this, [this, recreated] {
        if (_isDisposed) return;
        const bool exists = QFileInfo::exists(_filePath);
        if (!recreated) {
            if (exists) return;  // deleted and written again (a save by replacement)
            _isMissing = true;
            _hasExternalChange = false;
            _error = QStringLiteral("File has been deleted: ") + _filePath;
            _isLoading = false;
            notify();
        } else if (exists) {
            _isMissing = false;
            _error.reset();
            if (!_isDirty) {
                reload();
                return;
            }
            // Unsaved edits survive the file's return (renamed away and back, or written anew):
            // a newer file offers Reload or Ignore as any change under edits does.
            const auto disk = diskMtime();
            _hasExternalChange = disk && _resolvedMtime && *disk > *_resolvedMtime;
            notify();
        }
    });
    _pendingCheck.start();
}

void CcTextFileEditorModel::handleFileChange(const FileChange &change) {
    // The watch reports a path's latest event only, so a file written anew after its deletion
    // may arrive as "modified": for a missing file any change but a deletion is its return.
    const bool recreation = change.type != FileChangeType::deleted && _isMissing;
    if (_isDisposed || _isLoading || _isTooLarge || _isBinary || (_error && !recreation)) return;
    if (change.type == FileChangeType::deleted) {
        scheduleCheck(false);
        return;
    }
    if (recreation) {
        scheduleCheck(true);
        return;
    }
    // A file that vanished between the event and this check: its deletion is reported apart.
    const auto disk = diskMtime();
    if (!disk) return;
    if (_resolvedMtime && *disk <= *_resolvedMtime) return;  // our own save, or a change already seen
    if (_isDirty) {
        _hasExternalChange = true;
        notify();
    } else {
        reload();
    }
}

void CcTextFileEditorModel::ignoreExternalChange() {
    if (const auto disk = diskMtime()) advanceMtime(*disk);
    _hasExternalChange = false;
    notify();
}

void CcTextFileEditorModel::moveTo(const QString &newPath, const QString &newName) {
    _filePath = newPath;
    _fileName = newName;
    if (const auto disk = diskMtime()) {
        advanceMtime(*disk);
        _isReadonly = _forcedBinary || detectReadonly();
    }
    _isMissing = false;
    _hasConflict = false;
    _hasExternalChange = false;
    _error.reset();
}

void CcTextFileEditorModel::dispose() {
    _isDisposed = true;
    _pendingCheck.stop();
    disconnect();  // the listeners go with the streams
}

}  // namespace tl
