#include "services/image_cache/image_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include <qcoro/qcorosignal.h>

#include "utils/json.h"
#include "utils/preferences.h"

namespace tl {

// ---------------------------------------------------------------------------------------------
// The cache

ImageCache::ImageCache(QString folder, QString key, int maxEntries, QNetworkAccessManager *client, QObject *parent)
    : QObject(parent), _folder(std::move(folder)), _indexPath(_folder + u'/' + key + QStringLiteral(".json")),
      _maxEntries(maxEntries), _client(client) {
    if (!_client) {
        _ownClient = std::make_unique<QNetworkAccessManager>();
        _client = _ownClient.get();
    }
    QDir().mkpath(_folder);
    load();
}

ImageCache::~ImageCache() = default;

void ImageCache::load() {
    _entries.clear();
    QFile file(_indexPath);
    if (!file.open(QIODevice::ReadOnly)) return;
    const std::optional<Json> doc = parseJson(QString::fromUtf8(file.readAll()));
    if (!doc || !doc->is_object()) return;
    const qint64 staleBefore = QDateTime::currentMSecsSinceEpoch() - kStalePeriodSeconds * 1000;
    bool dropped = false;
    for (const auto &[url, e] : doc->items()) {
        if (!e.is_object() || !e.contains("file") || !e["file"].is_string()) continue;
        Entry entry{QString::fromStdString(e["file"].get<std::string>()), e.value("lastUsedMs", qint64(0))};
        // An entry unused for the stale period goes, with its file.
        if (entry.lastUsedMs < staleBefore || entry.file.contains(u'/') || !QFileInfo::exists(_folder + u'/' + entry.file)) {
            QFile::remove(_folder + u'/' + entry.file);
            dropped = true;
            continue;
        }
        _entries.insert(QString::fromStdString(url), entry);
    }
    if (dropped || evictNeeded()) {
        evict();
        save();
    }
}

bool ImageCache::evictNeeded() const { return _entries.size() > _maxEntries; }

void ImageCache::save() const {
    Json doc = Json::object();
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it)
        doc[it.key().toStdString()] = Json{{"file", it->file.toStdString()}, {"lastUsedMs", it->lastUsedMs}};
    QSaveFile out(_indexPath);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(QByteArray::fromStdString(doc.dump()));
    out.commit();
}

void ImageCache::evict() {
    if (_entries.size() <= _maxEntries) return;
    std::vector<std::pair<qint64, QString>> byUse;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) byUse.emplace_back(it->lastUsedMs, it.key());
    std::sort(byUse.begin(), byUse.end());
    for (std::size_t i = 0; _entries.size() > _maxEntries && i < byUse.size(); ++i) {
        QFile::remove(_folder + u'/' + _entries.value(byUse[i].second).file);
        _entries.remove(byUse[i].second);
    }
}

void ImageCache::touch(const QString &url, const QString &file) {
    // Strictly increasing use times keep the order of uses within one millisecond.
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Entry &e : std::as_const(_entries)) now = std::max(now, e.lastUsedMs + 1);
    _entries.insert(url, Entry{file, now});
    evict();
    save();
}

QCoro::Task<void> ImageCache::acquireSlot() {
    while (_active >= kMaxConcurrentDownloads) co_await qCoro(this, &ImageCache::slotFreed);
    ++_active;
}

void ImageCache::releaseSlot() {
    --_active;
    Q_EMIT slotFreed();
}

QCoro::Task<QString> ImageCache::file(QUrl url) {
    const QString key = url.toString();
    if (const auto it = _entries.constFind(key); it != _entries.constEnd() && QFileInfo::exists(_folder + u'/' + it->file)) {
        const QString name = it->file;
        touch(key, name);
        co_return _folder + u'/' + name;
    }
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        throw std::runtime_error("not a network image: " + key.toStdString());
    QPointer<ImageCache> self(this);
    co_await acquireSlot();
    struct Slot {
        QPointer<ImageCache> cache;
        ~Slot() {
            if (cache) cache->releaseSlot();
        }
    } slot{self};
    QPointer<QNetworkAccessManager> client = _client;
    if (!client) throw std::runtime_error("no HTTP client");
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(client->get(request));
    if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
    if (!self) throw std::runtime_error("image cache replaced");
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) throw std::runtime_error(("HTTP " + QString::number(status) + " for " + key).toStdString());
    const QByteArray bytes = reply->readAll();
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    QSaveFile out(_folder + u'/' + name);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error("cannot store " + name.toStdString());
    touch(key, name);
    co_return _folder + u'/' + name;
}

void ImageCache::emptyCache() {
    for (const Entry &e : std::as_const(_entries)) QFile::remove(_folder + u'/' + e.file);
    _entries.clear();
    // Files the index no longer names go too, and the index itself: an emptied cache holds nothing.
    QDir dir(_folder);
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) QFile::remove(f.absoluteFilePath());
}

// ---------------------------------------------------------------------------------------------
// The manager

namespace {

struct ManagerState {
    int maxEntries = TolvaneImageCacheManager::kDefaultMaxEntries;
    std::unique_ptr<ImageCache> cache;
    Preferences *preferences = nullptr;
    QString folder;
};

ManagerState &state() {
    static ManagerState s;
    return s;
}

Preferences &prefs() { return state().preferences ? *state().preferences : Preferences::instance(); }

std::unique_ptr<ImageCache> build(int limit) {
    return std::make_unique<ImageCache>(TolvaneImageCacheManager::folder(), QString::fromLatin1(TolvaneImageCacheManager::kCacheKey),
                                        limit);
}

}  // namespace

QString TolvaneImageCacheManager::folder() {
    if (!state().folder.isEmpty()) return state().folder;
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + u'/' + QString::fromLatin1(kCacheKey);
}

void TolvaneImageCacheManager::configureForTesting(Preferences *preferences, const QString &folder) {
    state().cache.reset();
    state().maxEntries = kDefaultMaxEntries;
    state().preferences = preferences;
    state().folder = folder;
}

int TolvaneImageCacheManager::maxEntries() { return state().maxEntries; }

QCoro::Task<void> TolvaneImageCacheManager::ensureInitialized() {
    ManagerState &s = state();
    if (s.cache) co_return;
    try {
        const std::optional<Json> stored = prefs().value(QString::fromLatin1(kMaxEntriesKey));
        if (stored && stored->is_number_integer()) {
            const qint64 n = stored->get<qint64>();
            if (n >= kMinEntries && n <= kMaxEntries) s.maxEntries = int(n);
        }
    } catch (const std::exception &) {
        // an unreadable preference keeps the default
    }
    s.cache = build(s.maxEntries);
}

ImageCache &TolvaneImageCacheManager::instance() {
    ManagerState &s = state();
    if (!s.cache) s.cache = build(s.maxEntries);
    return *s.cache;
}

QCoro::Task<void> TolvaneImageCacheManager::updateMaxEntries(int n) {
    ManagerState &s = state();
    const int limit = std::clamp(n, kMinEntries, kMaxEntries);
    prefs().setValue(QString::fromLatin1(kMaxEntriesKey), Json(limit));
    s.maxEntries = limit;
    // The new cache reads the same index and folder; the previous one goes after it took over.
    std::unique_ptr<ImageCache> previous = std::exchange(s.cache, build(limit));
    previous.reset();
    co_return;
}

QCoro::Task<void> TolvaneImageCacheManager::emptyCache() {
    instance().emptyCache();
    co_return;
}

qint64 TolvaneImageCacheManager::diskUsageBytes() {
    const QString dir = folder();
    if (!QFileInfo::exists(dir)) return 0;
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo f = it.fileInfo();
        if (f.isSymLink() || !f.isFile()) continue;
        total += f.size();
    }
    return total;
}

}  // namespace tl
