#pragma once
// What the preview tabs of the coding workspace read through the QML singleton "PreviewTabs":
// files on disk (existence, an image's pixel size, a Markdown text), the audio time texts, the
// web tab's address rule, and the web profile every preview page runs in. That profile knows
// nothing of the code editor's scheme and carries no web channel; it serves only the DOCX
// viewer's page, its two scripts and the one document each DOCX tab registered.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/coding/web_engine_backend.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class CodingWorkspace;
class FileWatcherChangesNotifier;

inline constexpr char kPreviewScheme[] = "tl-preview";

using PreviewResource = WebResource;

class PreviewTabs : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PreviewTabs)
    QML_SINGLETON
    Q_PROPERTY(QObject *profile READ profile CONSTANT)
public:
    /// Each window's engine makes its own (not default-constructible, so that QML takes it
    /// through create()).
    explicit PreviewTabs(QObject *parent);
    static PreviewTabs *create(QQmlEngine *engine, QJSEngine *);

    QObject *profile();

    Q_INVOKABLE static bool fileExists(const QString &path);
    Q_INVOKABLE static QUrl fileUrl(const QString &path);
    /// The part of a file name after its last ".", in lower case.
    Q_INVOKABLE static QString extension(const QString &fileName);
    /// "svg", "raster" or "unsupported".
    Q_INVOKABLE static QString imageKind(const QString &extension);
    /// The first frame's pixel size; invalid when it cannot be read.
    Q_INVOKABLE static QSize imageSize(const QString &path);
    /// "1920 x 1080" (empty when unknown) and "200%".
    Q_INVOKABLE static QString sizeText(const QSize &size);
    Q_INVOKABLE static QString zoomText(qreal scale);
    /// { text } or { error }: the whole file as UTF-8.
    Q_INVOKABLE static QVariantMap readText(const QString &path);
    /// "MM:SS", or "H:MM:SS" from one hour.
    Q_INVOKABLE static QString formatTime(qint64 ms);
    /// "https://" in front of a text that starts with neither "http://" nor "https://".
    Q_INVOKABLE static QString normalizeAddress(const QString &text);
    /// The web tab now shows another address: it becomes the tab's url and title.
    Q_INVOKABLE void updateWebTab(const QString &id, const QString &sessionKey, const QString &url);

    /// Whether the file watcher's recent changes hold a modification of exactly this path.
    Q_INVOKABLE bool isModified(const QString &path) const;
    /// The workspace whose previews these are: its recent changes, and the tabs a web page updates.
    void followWorkspace(CodingWorkspace *workspace);

    /// The DOCX viewer's page for one file; `releaseDocument` forgets it again.
    Q_INVOKABLE QUrl docxPageUrl(const QString &path);
    Q_INVOKABLE void releaseDocument(const QUrl &pageUrl);
    /// What the preview scheme answers for a URL; empty for anything not registered.
    PreviewResource resource(const QUrl &url) const;

Q_SIGNALS:
    /// The file watcher's map of recent changes was updated.
    void fileChangesUpdated();

private:
    QPointer<CodingWorkspace> _workspace;
    QPointer<FileWatcherChangesNotifier> _fileChanges;
    QMetaObject::Connection _fileChangesConnection;
    QObject *_profile = nullptr;
    QHash<QString, QString> _documents;  // token -> file path
};

}  // namespace tl
