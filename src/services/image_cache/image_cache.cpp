/*
 * Stores downloaded images as files named by a hash of their address, next to a JSON index of
 * names and last uses. A request looks in the index first; on a miss it waits for a download slot,
 * fetches the image hop by hop with a host check for addresses outside the trusted bases, commits
 * the file and records the use, which may evict older entries and rewrites the index. The manager
 * functions keep limit, folder and trusted bases in one static state and build the shared cache
 * from it. That cache can be replaced while a download is suspended, so the coroutines hold a
 * QPointer and test it before using members again.
 */
#include "services/image_cache/image_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/preferences.h"

namespace tl {

// ---------------------------------------------------------------------------------------------
// The cache

ImageCache::ImageCache(QString folder, QString key, int maxEntries, QNetworkAccessManager *client, QObject *parent)
    : QObject(parent), _folder(std::move(folder)), _indexPath(_folder + u'/' + key + QStringLiteral(".json")),
      _maxEntries(maxEntries), _client(client) {
    // A client passed in stays the caller's: the cache only points to it, and a download started
    // after its destruction fails with "no HTTP client".
    if (!_client) {
        _ownClient = std::make_unique<QNetworkAccessManager>();
        _client = _ownClient.get();
    }
    // The folder has to exist before load, which may save the index, because QSaveFile creates no
    // folders.
    QDir().mkpath(_folder);
    load();
}

ImageCache::~ImageCache() = default;

// A missing, unreadable or malformed index leaves the cache empty. The image files then stay on
// disk unnamed until they are downloaded again or the cache is emptied.
void ImageCache::load() {
    _entries.clear();
    QFile file(_indexPath);
    if (!file.open(QIODevice::ReadOnly)) return;
    const std::optional<Json> doc = parseJson(QString::fromUtf8(file.readAll()));
    if (!doc || !doc->is_object()) return;
    // The period is 31,536,000,000 ms, more than 32 bits hold; the constant's qint64 type keeps
    // the product from overflowing.
    const qint64 staleBefore = QDateTime::currentMSecsSinceEpoch() - kStalePeriodSeconds * 1000;
    bool dropped = false;
    for (const auto &[url, e] : doc->items()) {
        // Entries of the wrong shape are passed over without setting the flag, so they vanish from
        // the index on disk only at the next save.
        if (!e.is_object() || !e.contains("file") || !e["file"].is_string()) continue;
        // An entry without a use time gets 0 and therefore counts as stale.
        Entry entry{QString::fromStdString(e["file"].get<std::string>()), e.value("lastUsedMs", qint64(0))};
        // An entry unused for the stale period goes, with its file.
        if (entry.lastUsedMs < staleBefore || entry.file.contains(u'/') || !QFileInfo::exists(_folder + u'/' + entry.file)) {
            QFile::remove(_folder + u'/' + entry.file);
            dropped = true;
            continue;
        }
        _entries.insert(QString::fromStdString(url), entry);
    }
    // Trims here as well as on use, because the cache may be rebuilt with a smaller limit: 1000
    // entries loaded under a limit of 100 lose the 900 oldest. The index is rewritten only when
    // something changed.
    if (dropped || evictNeeded()) {
        evict();
        save();
    }
}

bool ImageCache::evictNeeded() const { return _entries.size() > _maxEntries; }

// QSaveFile writes to a temporary file and renames it on commit, so an interrupted save leaves the
// previous index whole. A failure is silent: the entries in memory stay valid for this run, and
// the index on disk lags behind.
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
    // The keys are collected first, since removing from the hash while iterating over it would
    // upset the iteration. Pairs sort by use time, then by address, so equal times still give a
    // fixed order.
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
    // This also covers a clock that was set back: with the newest use at 5000 and the clock at
    // 4000, the new use gets 5001.
    for (const Entry &e : std::as_const(_entries)) now = std::max(now, e.lastUsedMs + 1);
    _entries.insert(url, Entry{file, now});
    // Runs after the insert. The new entry has the highest use time, so it is the last candidate
    // for removal.
    evict();
    save();
}

// The count is tested and raised with no suspension in between, so on one thread two waiters
// cannot take the same slot. Each successful call must be matched by one releaseSlot. The loop
// tests the QPointer after every pause and throws once the cache is gone.
QCoro::Task<void> ImageCache::acquireSlot() {
    // A waiter looks again after a short pause rather than awaiting the release signal: two
    // releases before the waiters run would reach, queued, a waiter that has already moved on.
    QPointer<ImageCache> self(this);
    while (self && self->_active >= kMaxConcurrentDownloads) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (!self) throw std::runtime_error("image cache replaced");
    ++self->_active;
}

void ImageCache::releaseSlot() {
    --_active;
}

// An index entry counts as a hit only while its file exists; when the file was deleted from
// outside, the image is downloaded again under the same name.
QCoro::Task<QString> ImageCache::file(QUrl url) {
    const QString key = url.toString();
    if (const auto it = _entries.constFind(key); it != _entries.constEnd() && QFileInfo::exists(_folder + u'/' + it->file)) {
        // Copied before touch, which inserts into the hash and may evict, leaving the iterator
        // unusable.
        const QString name = it->file;
        touch(key, name);
        co_return _folder + u'/' + name;
    }
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        throw std::runtime_error("not a network image: " + key.toStdString());
    QPointer<ImageCache> self(this);
    co_await acquireSlot();
    // Gives the slot back on every way out, including exceptions, and does nothing when the cache
    // is gone. It is built only after the slot was acquired, so a failed wait releases nothing.
    struct Slot {
        QPointer<ImageCache> cache;
        ~Slot() {
            if (cache) cache->releaseSlot();
        }
    } slot{self};
    // The hash gives 40 hex digits for any address, so the name has a fixed length and holds no
    // path separators, and the same address leads to the same file.
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    auto downloading = download(url, _folder + u'/' + name);
    co_await std::move(downloading);
    // The cache may have been destroyed during the download. The stored file then stays on disk
    // without an index entry.
    if (!self) throw std::runtime_error("image cache replaced");
    touch(key, name);
    co_return _folder + u'/' + name;
}

bool ImageCache::trusted(const QUrl &url) const {
    for (const QUrl &base : _trustedBases) {
        // A missing port counts as 443 for https and 80 otherwise, so an explicit default port
        // matches an omitted one.
        if (url.scheme() != base.scheme() || url.host().compare(base.host(), Qt::CaseInsensitive) != 0 ||
            url.port(url.scheme() == QLatin1String("https") ? 443 : 80) != base.port(base.scheme() == QLatin1String("https") ? 443 : 80))
            continue;
        // ".." segments resolved first: a path may not climb out of the base.
        const QString path = url.adjusted(QUrl::NormalizePathSegments).path();
        QString prefix = base.path();
        // The closing slash keeps siblings out: base "/app" covers "/app" and "/app/a.png" but not
        // "/apple.png". A base without a path covers the whole host.
        if (!prefix.endsWith(u'/')) prefix += u'/';
        if (prefix == QLatin1String("/") || path == base.path() || path.startsWith(prefix)) return true;
    }
    return false;
}

namespace {

std::runtime_error imageCacheError(const QString &text) { return std::runtime_error(text.toStdString()); }

/// Throws unless every address the host resolves to is public.
QCoro::Task<void> requirePublicHost(QString host) {
    // Stays null when the host is a name, which is then looked up; a literal address is judged
    // directly.
    QHostAddress literal(host);
    QList<QHostAddress> addresses;
    if (!literal.isNull()) {
        addresses << literal;
    } else {
        // Looked up by the event loop's own resolver (not on a worker: its cache is not meant for that).
        auto promise = std::make_shared<QPromise<QHostInfo>>();
        promise->start();
        // The callback is tied to this object. If the coroutine frame is destroyed during the
        // lookup, the context goes with it and the callback is not run; the promise is shared so
        // that both sides keep it alive.
        QObject context;
        QHostInfo::lookupHost(host, &context, [promise](const QHostInfo &found) {
            promise->addResult(found);
            promise->finish();
        });
        const QHostInfo info = co_await promise->future();
        if (info.error() != QHostInfo::NoError) throw imageCacheError(QStringLiteral("cannot resolve ") + host + QStringLiteral(": ") + info.errorString());
        addresses = info.addresses();
    }
    if (addresses.isEmpty()) throw imageCacheError(QStringLiteral("cannot resolve ") + host);
    // One non-public address among several refuses the whole host.
    for (const QHostAddress &address : std::as_const(addresses))
        if (!isPublicHostAddress(address)) throw imageCacheError(QStringLiteral("refused a non-public address: ") + host);
}

}  // namespace

// An IPv4-mapped IPv6 address is converted first, so that the IPv4 ranges below apply to it too. A
// null address counts as not public.
bool isPublicHostAddress(const QHostAddress &given) {
    QHostAddress address = given;
    bool mapped = false;
    const quint32 v4 = given.toIPv4Address(&mapped);  // IPv4-mapped IPv6 counts as its IPv4
    if (mapped) address = QHostAddress(v4);
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isSiteLocal() || address.isUniqueLocalUnicast() ||
        address.isMulticast() || address.isBroadcast() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return false;
    // Adds ranges to Qt's own classification, and one match is enough to refuse. IPv6 addresses
    // that are not mapped match none of these and are judged by the checks above alone.
    static const char *const blocked[] = {"0.0.0.0/8",     "10.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",   "169.254.0.0/16",
                                          "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "240.0.0.0/4"};
    for (const char *subnet : blocked)
        if (address.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(subnet)))) return false;
    return true;
}

// Each pass of the loop requests one address. Passes 0 to 4 may follow a redirect and a redirect
// in pass 5 throws, so at most six requests are made. The path stays the same throughout, so the
// file keeps the name derived from the first address.
QCoro::Task<void> ImageCache::download(QUrl url, QString path) {
    QPointer<ImageCache> self(this);
    for (int hop = 0;; ++hop) {
        if (!self) throw imageCacheError(QStringLiteral("image cache replaced"));
        // Repeated here although the caller checks the scheme, because a redirect may lead to
        // another one.
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            throw imageCacheError(QStringLiteral("not a network image: ") + url.toString());
        if (!trusted(url)) {
            auto checking = requirePublicHost(url.host());
            co_await std::move(checking);
        }
        // Tested again because the host lookup may have suspended this coroutine.
        if (!self || !_client) throw imageCacheError(QStringLiteral("no HTTP client"));
        QNetworkRequest request(url);
        // Redirects are followed here, so that every hop is checked like the first.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Deleted later: the reply may be aborted from within its own signal.
        const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(_client->get(request),
                                                                              [](QNetworkReply *r) { r->deleteLater(); });
        // The body goes to a temporary file, so a file already at the path stays as it is until
        // commit.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly)) throw imageCacheError(QStringLiteral("cannot store ") + path + QStringLiteral(": ") + out.errorString());
        qint64 received = 0;
        QString failure;
        // Streams the body into the file, refusing it once it passes the limit (declared or not).
        const auto take = [&] {
            // Once a failure is set, later signals return here, so the first failure is kept and
            // the abort is queued only once.
            if (!failure.isEmpty()) return;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            // The limit is 10,485,760 bytes. A larger declared length is refused before any of the
            // body is written; exactly the limit passes.
            if (length.isValid() && length.toLongLong() > kMaxImageBytes) failure = QStringLiteral("image larger than 10 MiB: ") + url.toString();
            const QByteArray chunk = reply->readAll();
            received += chunk.size();
            if (failure.isEmpty() && received > kMaxImageBytes) failure = QStringLiteral("image larger than 10 MiB: ") + url.toString();
            if (failure.isEmpty() && !writeAllBytes(out, chunk)) failure = QStringLiteral("cannot store ") + path + QStringLiteral(": ") + fileErrorText(out);
            // Aborted from the event loop, not from within the reply's own signal: the abort
            // finishes the reply, which resumes (and may end) this frame.
            if (!failure.isEmpty()) QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
        };
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), take);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
        // A reply that has already finished will not emit the signal again, so awaiting it would
        // never resume.
        if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
        // Picks up bytes still buffered when the reply finished.
        take();
        reply->disconnect(reply.get());  // `take` refers to this frame
        if (!failure.isEmpty()) {
            out.cancelWriting();
            throw imageCacheError(failure);
        }
        // Without an HTTP response the attribute is invalid and the status becomes 0, which ends
        // in the error for anything but 200. A 3xx without a Location header ends there too.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400 && reply->hasRawHeader("Location")) {
            out.cancelWriting();
            if (hop >= kMaxRedirects) throw imageCacheError(QStringLiteral("too many redirects for ") + url.toString());
            // A relative target is resolved against the current address: "/b.png" seen at
            // "/x/a.png" stays on the same host. The next pass checks the result anew.
            url = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            continue;
        }
        if (status != 200) {
            out.cancelWriting();
            throw imageCacheError(QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(" for ") + url.toString());
        }
        if (!out.commit()) throw imageCacheError(QStringLiteral("cannot store ") + path + QStringLiteral(": ") + fileErrorText(out));
        co_return;
    }
}

void ImageCache::emptyCache() {
    for (const Entry &e : std::as_const(_entries)) QFile::remove(_folder + u'/' + e.file);
    _entries.clear();
    // Files the index no longer names go too, and the index itself: an emptied cache holds nothing.
    QDir dir(_folder);
    // Covers hidden files but only those directly in the folder; subfolders stay.
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) QFile::remove(f.absoluteFilePath());
}

// ---------------------------------------------------------------------------------------------
// The manager

namespace {

// One instance serves the whole process and has no lock, so its users have to share a thread. The
// preferences are not owned; null selects the shared store, and an empty folder selects the
// default one.
struct ManagerState {
    int maxEntries = TolvaneImageCacheManager::kDefaultMaxEntries;
    std::unique_ptr<ImageCache> cache;
    Preferences *preferences = nullptr;
    QString folder;
    QList<QUrl> trustedBases;
};

ManagerState &state() {
    static ManagerState s;
    return s;
}

Preferences &prefs() { return state().preferences ? *state().preferences : Preferences::instance(); }

// Reads folder and trusted bases from the state, so both must be set before the call. Passing the
// bases on here keeps them across rebuilds.
std::unique_ptr<ImageCache> build(int limit) {
    auto cache = std::make_unique<ImageCache>(TolvaneImageCacheManager::folder(),
                                              QString::fromLatin1(TolvaneImageCacheManager::kCacheKey), limit);
    cache->setTrustedBases(state().trustedBases);
    return cache;
}

}  // namespace

QString TolvaneImageCacheManager::folder() {
    if (!state().folder.isEmpty()) return state().folder;
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + u'/' + QString::fromLatin1(kCacheKey);
}

// An invalid or empty address clears the trust. A cache that already exists gets the change at
// once.
void TolvaneImageCacheManager::setTrustedBackend(const QUrl &base) {
    state().trustedBases = base.isValid() && !base.isEmpty() ? QList<QUrl>{base} : QList<QUrl>{};
    if (state().cache) state().cache->setTrustedBases(state().trustedBases);
}

// The cache goes first; the next use builds a new one from the values set here.
void TolvaneImageCacheManager::configureForTesting(Preferences *preferences, const QString &folder) {
    state().cache.reset();
    state().trustedBases.clear();
    state().maxEntries = kDefaultMaxEntries;
    state().preferences = preferences;
    state().folder = folder;
}

int TolvaneImageCacheManager::maxEntries() { return state().maxEntries; }

// Has to run before the first instance() call: once a cache exists this returns at once, and the
// stored limit is not read.
QCoro::Task<void> TolvaneImageCacheManager::ensureInitialized() {
    ManagerState &s = state();
    if (s.cache) co_return;
    try {
        const std::optional<Json> stored = prefs().value(QString::fromLatin1(kMaxEntriesKey));
        if (stored && stored->is_number_integer()) {
            const qint64 n = stored->get<qint64>();
            // A stored value out of range is ignored, not clamped: 50 leaves the limit at 1000,
            // while updateMaxEntries(50) stores 100.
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
    // Downloads suspended in the old cache find their QPointer null and fail with "image cache
    // replaced". References obtained from instance() earlier are invalid from here on.
    previous.reset();
    co_return;
}

// Goes through instance() so that files left by an earlier run are removed even when no cache was
// built yet.
QCoro::Task<void> TolvaneImageCacheManager::emptyCache() {
    instance().emptyCache();
    co_return;
}

// Counts the index file and subfolders too, so the sum can stay above 0 after emptyCache. Symbolic
// links are skipped, so their targets do not add to it.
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
