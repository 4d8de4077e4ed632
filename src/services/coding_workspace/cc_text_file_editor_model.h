#pragma once
// One text file open in an editor tab, as far as the disk is concerned: what was read (and in
// which encoding), whether the file may be shown at all, whether the editor's text differs from
// the disk, whether another program changed the file underneath, and the save that refuses to
// overwrite a newer version. The edited text itself lives in the editor's document.
#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <optional>

#include "services/coding_workspace/file_encoding.h"
#include "services/coding_workspace/file_watcher_service.h"

namespace tl {

enum class SaveStatus { success, conflict, failure };

struct SaveResult {
    SaveStatus status = SaveStatus::success;
    QString message;  // failure only
    bool operator==(const SaveResult &) const = default;
};

struct EditorFileRead;

class CcTextFileEditorModel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFileSize = 1024 * 1024;
    static constexpr int kCheckDelayMs = 100;

    CcTextFileEditorModel(QString fileName, QString filePath, QObject *parent = nullptr);

    QString filePath() const { return _filePath; }
    QString fileName() const { return _fileName; }
    QString text() const { return _text; }
    bool isLoading() const { return _isLoading; }
    bool isTooLarge() const { return _isTooLarge; }
    bool isBinary() const { return _isBinary; }
    std::optional<QString> error() const { return _error; }
    qint64 version() const { return _version; }
    bool isDirty() const { return _isDirty; }
    bool isMissing() const { return _isMissing; }
    std::optional<QDateTime> resolvedMtime() const { return _resolvedMtime; }
    bool hasConflict() const { return _hasConflict; }
    bool hasExternalChange() const { return _hasExternalChange; }
    FileEncoding encoding() const { return _encoding; }
    bool isReadonly() const { return _isReadonly; }
    bool isDisposed() const { return _isDisposed; }
    /// Loaded, without error, neither too large nor binary: the editor may show it.
    bool isUsable() const { return !_isLoading && !_error && !_isTooLarge && !_isBinary; }

    void load();
    /// Reads the disk again; the host puts the new text into the document on `reloaded`.
    void reload();
    /// "Open Anyway": reads past the size limit and the binary verdict, off the interface thread.
    /// Binary content opens read-only, since writing it back as text would replace its bytes.
    QCoro::Task<void> forceLoad();
    QCoro::Task<SaveResult> save(QString text);

    void markContentChanged();
    void markClean();
    void handleFileChange(const FileChange &change);
    /// Accepts the disk's current version without reading it.
    void ignoreExternalChange();
    /// Follows a rename or move of the file; nothing is read.
    void moveTo(const QString &newPath, const QString &newName);
    void dispose();

Q_SIGNALS:
    /// Anything shown changed (the listeners).
    void changed();
    /// The dirty flag changed.
    void dirtyChanged(bool dirty);
    /// The disk's text was read again and belongs in the editor's document.
    void reloaded();

private:
    enum class ReadMode { normal, forced };
    void read(ReadMode mode);
    void apply(const EditorFileRead &read, ReadMode mode);
    void notify();
    void setDirty(bool dirty);
    void advanceMtime(const QDateTime &time);
    void scheduleCheck(bool recreated);
    std::optional<QDateTime> diskMtime() const;
    bool detectReadonly() const;

    QString _filePath;
    QString _fileName;
    QString _text;
    bool _isLoading = true;
    bool _isTooLarge = false;
    bool _isBinary = false;
    std::optional<QString> _error;
    qint64 _version = 0;
    bool _isDirty = false;
    bool _isMissing = false;
    std::optional<QDateTime> _resolvedMtime;
    bool _hasConflict = false;
    bool _hasExternalChange = false;
    FileEncoding _encoding = FileEncoding::utf8();
    bool _isReadonly = false;
    /// The shown text is binary content forced open: it stays read-only until a read finds text.
    bool _forcedBinary = false;
    bool _isDisposed = false;
    QTimer _pendingCheck;
};

}  // namespace tl
