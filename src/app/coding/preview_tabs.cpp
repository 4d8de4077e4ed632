/*
 * Gives the QML previews file facts, formatted texts and an in-memory web profile whose scheme
 * handler answers from a table of tokens. docxPageUrl() enters a token for a path in _documents,
 * the viewer's requests under that token arrive at resource(), and releaseDocument() removes it,
 * after which the same URLs get an empty answer. create() points the instance at its engine's
 * workspace, through which isModified() sees recent changes and updateWebTab() reaches the tabs.
 * The static helpers share no state.
 */
#include "app/coding/preview_tabs.h"

#include "app/engine_contexts.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJSEngine>
#include <QPointer>
#include <QStringDecoder>
#include <QUuid>

#include <cmath>

#include "app/coding/coding_workspace.h"
#include "app/coding/web_engine.h"
#include "services/coding_workspace/file_watcher_service.h"
#include "services/coding_workspace/open_tabs.h"

namespace tl {

namespace {

// A resource that cannot be opened gives the same empty bytes as an empty one, so resource() still
// answers with a MIME type but no body.
QByteArray readResource(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

PreviewTabs::PreviewTabs(QObject *parent) : QObject(parent) {}

void PreviewTabs::followWorkspace(CodingWorkspace *workspace) {
    // Set before the early return below, so the tabs follow the new workspace even when the
    // notifier compares equal.
    _workspace = workspace;
    FileWatcherChangesNotifier *changes = workspace ? &workspace->fileChanges() : nullptr;
    if (changes == _fileChanges) return;
    // The old connection goes first, so that fileChangesUpdated is relayed from one notifier at a
    // time. On the first call there is nothing to disconnect and this does nothing.
    disconnect(_fileChangesConnection);
    _fileChanges = changes;
    if (changes)
        _fileChangesConnection = connect(changes, &FileWatcherChangesNotifier::stateChanged, this, &PreviewTabs::fileChangesUpdated);
}

bool PreviewTabs::isModified(const QString &path) const {
    if (!_fileChanges) return false;
    // The first entry with this path decides: if its type is not modified the answer is false,
    // without looking further.
    for (const FileChange &change : _fileChanges->state())
        if (change.path == path) return change.type == FileChangeType::modified;
    return false;
}

// The previews' documents and profile are the window's own: each engine has one set, hearing of
// changes through that engine's coding workspace.
PreviewTabs *PreviewTabs::create(QQmlEngine *engine, QJSEngine *) {
    PreviewTabs *tabs = engineContextOrOwn<PreviewTabs>(engine);
    tabs->followWorkspace(engineContextOrOwn<CodingWorkspace>(engine));
    return tabs;
}

QObject *PreviewTabs::profile() {
    // Made on first read, because webEngine() loads the plugin. That call can throw, and it does
    // so before _profile is set, so a later read tries again.
    if (!_profile) {
        // Previewed pages are outside input: a profile of their own, kept in memory only, without
        // the editor's scheme, and with local pages unable to read other files or the network.
        WebEngineBackend &engine = webEngine();
        _profile = engine.createOffTheRecordProfile(this);
        // The handler holds a QPointer rather than a bare this: a request that comes after this
        // object is gone gets an empty resource.
        engine.serveScheme(_profile, kPreviewScheme, [self = QPointer<PreviewTabs>(this)](const QUrl &url) {
            return self ? self->resource(url) : PreviewResource{};
        });
    }
    return _profile;
}

bool PreviewTabs::fileExists(const QString &path) { return QFileInfo(path).isFile(); }

QUrl PreviewTabs::fileUrl(const QString &path) { return QUrl::fromLocalFile(path); }

// "Photo.PNG" gives "png", ".bashrc" gives "bashrc", and "name." or a name without a dot gives an
// empty string.
QString PreviewTabs::extension(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

// Compares case-sensitively, so it expects the lower-case form that extension() returns; "PNG"
// would be "unsupported".
QString PreviewTabs::imageKind(const QString &extension) {
    static const QStringList raster{"png", "jpg", "jpeg", "webp", "gif", "bmp", "avif"};
    if (extension == u"svg") return QStringLiteral("svg");
    return raster.contains(extension) ? QStringLiteral("raster") : QStringLiteral("unsupported");
}

QSize PreviewTabs::imageSize(const QString &path) {
    if (imageKind(extension(path)) != u"raster") return {};
    QImageReader reader(path);
    QSize size = reader.size();
    if (!size.isValid()) {
        const QImage frame = reader.read();  // formats that only know their size once decoded
        size = frame.size();
    }
    // A failed read leaves a null image of size 0 x 0, which QSize counts as valid; the isEmpty()
    // test turns it into the invalid size callers check for.
    return size.isValid() && !size.isEmpty() ? size : QSize();
}

QString PreviewTabs::sizeText(const QSize &size) {
    return size.isValid() ? QString::number(size.width()) + QStringLiteral(" x ") + QString::number(size.height()) : QString();
}

QString PreviewTabs::zoomText(qreal scale) { return QString::number(qRound64(scale * 100)) + u'%'; }

QVariantMap PreviewTabs::readText(const QString &path) {
    if (!QFileInfo::exists(path)) return {{QStringLiteral("error"), QStringLiteral("File not found: ") + path}};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {{QStringLiteral("error"), f.errorString()}};
    // Stateless, because the whole file is decoded in one go: a multi-byte sequence cut off at the
    // end is an error, not a remainder kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's call returns a lazy proxy, and converting it to QString does the decoding.
    // With auto here, hasError() below would be asked before anything was decoded.
    const QString text = decoder(f.readAll());
    if (decoder.hasError()) return {{QStringLiteral("error"), QStringLiteral("The file is not valid UTF-8 text")}};
    return {{QStringLiteral("text"), text}};
}

// Fractions of a second are cut off and negative times become "00:00". 125999 ms is 125 s,
// "02:05"; 3725000 ms is 3725 s, so h = 1, m = 2, s = 5 and the text is "1:02:05".
QString PreviewTabs::formatTime(qint64 ms) {
    const qint64 total = std::max<qint64>(0, ms / 1000);
    const qint64 h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    const QString mmss = QStringLiteral("%1:%2").arg(m, 2, 10, QChar(u'0')).arg(s, 2, 10, QChar(u'0'));
    return h == 0 ? mmss : QString::number(h) + u':' + mmss;
}

QString PreviewTabs::normalizeAddress(const QString &text) {
    if (text.startsWith(u"http://") || text.startsWith(u"https://")) return text;
    return QStringLiteral("https://") + text;
}

void PreviewTabs::updateWebTab(const QString &id, const QString &sessionKey, const QString &url) {
    if (_workspace) _workspace->openTabs().updateTab(TabItem::web(id, url, url, sessionKey));
}

// Each call makes a new token, so two tabs on the same file can be released independently. Id128
// writes bare hex digits, which fit in one path segment.
QUrl PreviewTabs::docxPageUrl(const QString &path) {
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
    _documents.insert(token, path);
    return QUrl(QStringLiteral("tl-preview://docx/") + token + QStringLiteral("/page.html"));
}

// Only the first path segment matters, so any URL under the token releases it; an unknown token
// changes nothing.
void PreviewTabs::releaseDocument(const QUrl &pageUrl) {
    const QStringList parts = pageUrl.path().split(u'/', Qt::SkipEmptyParts);
    if (!parts.isEmpty()) _documents.remove(parts.first());
}

PreviewResource PreviewTabs::resource(const QUrl &url) const {
    if (url.scheme() != QLatin1String(kPreviewScheme) || url.host() != u"docx") return {};
    const QStringList parts = url.path().split(u'/', Qt::SkipEmptyParts);
    // The path must be exactly a registered token and a file name. The URL never supplies a disk
    // path: that comes from _documents.
    if (parts.size() != 2 || !_documents.contains(parts[0])) return {};
    const QString &file = parts[1];
    if (file == u"page.html") return {readResource(QStringLiteral(":/docx_preview/page.html")), "text/html"};
    if (file == u"page.js") return {readResource(QStringLiteral(":/docx_preview/page.js")), "application/javascript"};
    if (file == u"docx-preview.js") return {readResource(QStringLiteral(":/docx_preview/docx-preview.min.js")), "application/javascript"};
    if (file == u"jszip.js") return {readResource(QStringLiteral(":/docx_preview/jszip.min.js")), "application/javascript"};
    if (file == u"document.js") {
        // The page's engine does not fetch from custom schemes: the document comes as a script.
        QFile f(_documents.value(parts[0]));
        // A failure is answered as a script too, so the page learns of it through a global
        // variable. The file is opened anew for each request, and thus served as it is on disk at
        // that moment.
        if (!f.open(QIODevice::ReadOnly)) return {"window.tlDocumentError = 'cannot read the file';", "application/javascript"};
        // Base64 contains no quotes, backslashes or line breaks, so the data needs no escaping
        // inside the quoted literal.
        return {"window.tlDocument = '" + f.readAll().toBase64() + "';", "application/javascript"};
    }
    return {};
}

}  // namespace tl
