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

void CcTextFileEditorModel::read(ReadMode mode) {
    const QFileInfo info(_filePath);
    if (!info.exists() || info.isDir()) {
        _isMissing = !info.exists();
        _error = info.isDir() ? QStringLiteral("Not a file: ") + _filePath : QStringLiteral("File not found: ") + _filePath;
        _isLoading = false;
        return;
    }
    if (mode == ReadMode::normal && info.size() > kMaxFileSize) {
        _isTooLarge = true;
        _isLoading = false;
        return;
    }
    try {
        QFile file(_filePath);
        if (!file.open(QIODevice::ReadOnly)) throw FileEncodingError(QStringLiteral("Cannot read ") + _filePath + QStringLiteral(": ") + fileErrorText(file));
        const QByteArray bytes = file.readAll();
        const FileEncodingDetection detected = detectFileEncoding(bytes);
        if (detected.looksBinary && mode == ReadMode::normal) {
            _isBinary = true;
            _isLoading = false;
            return;
        }
        _text = decodeFileText(bytes, detected.encoding);
        _encoding = detected.encoding;
        _forcedBinary = detected.looksBinary;
        if (mode == ReadMode::forced) {
            _isTooLarge = false;
            _isBinary = false;
        }
        advanceMtime(info.lastModified());
        _isReadonly = _forcedBinary || detectReadonly();
        _isMissing = false;
        _error.reset();
        _isLoading = false;
    } catch (const TlError &e) {
        _error = e.message();
        _isLoading = false;
    } catch (const std::exception &e) {
        _error = QString::fromLocal8Bit(e.what());
        _isLoading = false;
    }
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

void CcTextFileEditorModel::forceLoad() {
    read(ReadMode::forced);
    if (_isDisposed) return;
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
