#pragma once
// The one on-disk cache of images downloaded over the network (photos, avatars): a folder of
// image files with a JSON index, at most a set number of entries (the least recently used go
// first), entries unused for 365 days dropped, and at most 10 downloads at a time.
// Addresses come from other users too (a friend's avatar), so a download reaches only public
// hosts (checked after name resolution and on every redirect) unless the address lies under a
// trusted base (the app's own backend, which may run on loopback), and a body larger than
// kMaxImageBytes is refused; bodies stream to disk.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

#include <qcoro/qcorotask.h>

class QHostAddress;
class QNetworkAccessManager;

namespace tl {

class Preferences;

class ImageCache : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConcurrentDownloads = 10;
    static constexpr qint64 kStalePeriodSeconds = 31'536'000;  // 365 days
    static constexpr qint64 kMaxImageBytes = 10 * 1024 * 1024;
    static constexpr int kMaxRedirects = 5;

    /// `key` names the index file inside `folder`; `client` the HTTP client to use (none: own).
    ImageCache(QString folder, QString key, int maxEntries, QNetworkAccessManager *client = nullptr,
               QObject *parent = nullptr);
    ~ImageCache() override;

    /// The cached file of the image at `url`, downloaded first when not cached; throws when the
    /// download fails.
    QCoro::Task<QString> file(QUrl url);
    /// Addresses under these bases (same scheme, host and port, path below) skip the public-host
    /// check.
    void setTrustedBases(QList<QUrl> bases) { _trustedBases = std::move(bases); }
    /// Removes every cached image and index entry.
    void emptyCache();
    int maxEntries() const { return _maxEntries; }
    int entryCount() const { return int(_entries.size()); }
    QString folder() const { return _folder; }

private:
    struct Entry {
        QString file;
        qint64 lastUsedMs = 0;
    };
    void load();
    void save() const;
    void touch(const QString &url, const QString &file);
    void evict();
    bool evictNeeded() const;
    QCoro::Task<void> acquireSlot();
    void releaseSlot();
    bool trusted(const QUrl &url) const;
    /// Downloads `url` (following checked redirects) into the file at `path`; throws on failure.
    QCoro::Task<void> download(QUrl url, QString path);

    QString _folder;
    QString _indexPath;
    int _maxEntries;
    QPointer<QNetworkAccessManager> _client;
    std::unique_ptr<QNetworkAccessManager> _ownClient;
    QHash<QString, Entry> _entries;
    QList<QUrl> _trustedBases;
    int _active = 0;
};

/// Chooses the cache's name, folder and limit, builds it at start-up or first use, rebuilds it
/// when the limit changes, and measures its disk usage.
class TolvaneImageCacheManager {
public:
    static constexpr int kDefaultMaxEntries = 1000;
    static constexpr int kMinEntries = 100;
    static constexpr int kMaxEntries = 10000;
    static constexpr const char *kMaxEntriesKey = "image_cache.max_entries";
    static constexpr const char *kCacheKey = "tolvane_image_cache";

    /// At start-up: builds the cache once with the stored limit (100..10000, else 1000).
    static QCoro::Task<void> ensureInitialized();
    static ImageCache &instance();
    /// Clamps to 100..10000, stores it and replaces the cache (the files on disk stay).
    static QCoro::Task<void> updateMaxEntries(int n);
    static QCoro::Task<void> emptyCache();
    /// Bytes of the regular files below the cache folder; 0 when it does not exist.
    static qint64 diskUsageBytes();
    static int maxEntries();
    /// The cache folder: "tolvane_image_cache" in the per-user cache folder.
    static QString folder();

    /// The app's backend: images under it come from our own storage (see ImageCache).
    static void setTrustedBackend(const QUrl &base);
    /// Tests: another preferences store and folder; resets the cache.
    static void configureForTesting(Preferences *preferences, const QString &folder);
};

/// Whether a host address is reachable by anyone on the internet: not loopback, private,
/// link-local, shared (carrier NAT), unique-local, multicast, broadcast or unspecified.
bool isPublicHostAddress(const QHostAddress &address);

}  // namespace tl
