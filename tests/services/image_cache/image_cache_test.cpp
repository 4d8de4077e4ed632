// The image cache over a real HTTP server on loopback: images downloaded once and read from disk
// afterwards, the least recently used going first beyond the limit, stale entries dropped, the
// limit's bounds and preference, the disk usage and emptying; the addresses other users set
// reach only public hosts, on every redirect too, and no body passes the size limit; no more
// than ten downloads run at once.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services/image_cache/image_cache.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "utils/json.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Runs the cache at three levels, each against servers on loopback. This fixture has python serve
// three small files and points the static TolvaneImageCacheManager at a temporary folder and
// preferences; its tests use either that manager or an ImageCache of their own on the same folder.
// The address tests use a server that logs each path and answers by it, so a refusal can be told
// from a failed download. The concurrency test uses servers that keep requests open until told to
// answer. Since loopback is not a public address, a test must name its trusted bases before its
// first download.
class ImageCacheTest : public ::testing::Test {
protected:
    // Comes first because the paths and the preferences below are built from it when the members
    // are initialised in order.
    QTemporaryDir dir;
    QString served = dir.filePath("served");
    // SetUp leaves this folder uncreated: the disk usage test starts by measuring a cache that has
    // no folder yet.
    QString folder = dir.filePath("cache/tolvane_image_cache");
    Preferences prefs{dir.filePath("preferences.json")};
    test::LoopbackServerProcess server;
    quint16 port = 0;

    void SetUp() override {
        if (QStandardPaths::findExecutable("python3").isEmpty()) TL_PEER_MISSING() << "python3 serves the images";
        QDir().mkpath(served);
        for (const char *name : {"a.png", "b.png", "c.png"}) {
            QFile f(served + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // Not a real picture, just 1000 copies of the name's first letter: the tests compare
            // sizes and paths and decode nothing.
            f.write(QByteArray(1000, name[0]));
        }
        port = test::serveFolderOverHttp(server, served);
        ASSERT_NE(port, 0) << "python3's http.server did not serve the pictures";
        TolvaneImageCacheManager::configureForTesting(&prefs, folder);
        // Loopback is refused unless trusted, so without this base the manager could not download
        // any of the pictures.
        TolvaneImageCacheManager::setTrustedBackend(base());
    }
    // The manager is static and outlives the fixture, while prefs and the folder end with it, so
    // it must let go of both here.
    void TearDown() override { TolvaneImageCacheManager::configureForTesting(nullptr, QString()); }
    QUrl url(const char *name) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name)); }
    /// The served folder stands for the app's own backend (on loopback, as the embedded one).
    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
};

}  // namespace

TEST_F(ImageCacheTest, DownloadsOnceAndEvictsTheLeastRecentlyUsedBeyondTheLimit) {
    // With room for two, the third picture forces an eviction. The uses run a, b, a, c, so "b" is
    // the oldest when "c" arrives.
    ImageCache cache(folder, "tolvane_image_cache", 2);
    cache.setTrustedBases({base()});
    const QString a = runTask(cache.file(url("a.png")));
    EXPECT_EQ(QFile(a).size(), 1000);
    runTask(cache.file(url("b.png")));
    // Served no more: "a" comes from disk, and using it makes "b" the least recently used.
    QFile::remove(served + "/a.png");
    // The same path comes back on a hit, so the entry keeps its file and no second copy is
    // written.
    EXPECT_EQ(runTask(cache.file(url("a.png"))), a);
    runTask(cache.file(url("c.png")));
    EXPECT_EQ(cache.entryCount(), 2);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3) << "two images and the index";

    // The index survives a new cache on the same folder; "b" was evicted, "a" still there.
    ImageCache again(folder, "tolvane_image_cache", 2);
    again.setTrustedBases({base()});
    EXPECT_EQ(again.entryCount(), 2);
    // The server has no "a.png" by now, so this succeeds only if the reloaded index still leads to
    // the file. The next line shows what a picture neither cached nor served gives: an exception.
    EXPECT_EQ(runTask(again.file(url("a.png"))), a);
    EXPECT_THROW(runTask(again.file(url("missing.png"))), std::runtime_error);
}

TEST_F(ImageCacheTest, EntriesUnusedForAYearAreDropped) {
    {
        // The scope ends this cache before its index is edited by hand, so the cache opened later
        // is the only one working from the edited file.
        ImageCache cache(folder, "tolvane_image_cache", 100);
        cache.setTrustedBases({base()});
        runTask(cache.file(url("a.png")));
        runTask(cache.file(url("b.png")));
    }
    // Age "a" to just over 365 days.
    const QString indexPath = folder + "/tolvane_image_cache.json";
    QFile in(indexPath);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    Json index = *parseJson(QString::fromUtf8(in.readAll()));
    in.close();
    // The index is an object keyed by the full address; each entry holds the file's name relative
    // to the folder and the time of last use in milliseconds.
    const std::string key = url("a.png").toString().toStdString();
    // Read before the entry is dropped, because afterwards the index no longer says which file
    // belonged to "a".
    const QString fileA = folder + "/" + QString::fromStdString(index[key]["file"].get<std::string>());
    // The limit is in seconds and the index in milliseconds, hence the factor. The extra 60 s puts
    // the entry past the limit, and the time the test itself takes only adds to its age.
    index[key]["lastUsedMs"] = QDateTime::currentMSecsSinceEpoch() - (ImageCache::kStalePeriodSeconds + 60) * 1000;
    QSaveFile out(indexPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(index.dump()));
    // QSaveFile replaces the index only on commit; without it the old times would stay and nothing
    // would be stale.
    ASSERT_TRUE(out.commit());

    ImageCache cache(folder, "tolvane_image_cache", 100);
    // Nothing is downloaded through this cache, so opening it and asking for the count must be
    // enough to drop "a", file included. "b" was used just now and stays.
    EXPECT_EQ(cache.entryCount(), 1);
    EXPECT_FALSE(QFile::exists(fileA));
}

TEST_F(ImageCacheTest, TheLimitIsClampedStoredAndReadBackWithinItsBounds) {
    runTask(TolvaneImageCacheManager::updateMaxEntries(50));
    // The preference holds the clamped number, not the 50 asked for. A missing value becomes a
    // null Json, which fails the comparison instead of throwing.
    EXPECT_EQ(prefs.value("image_cache.max_entries").value_or(Json()), Json(100));
    EXPECT_EQ(TolvaneImageCacheManager::instance().maxEntries(), 100);
    runTask(TolvaneImageCacheManager::updateMaxEntries(20000));
    EXPECT_EQ(prefs.value("image_cache.max_entries").value_or(Json()), Json(10000));

    // Reading differs from updating: a stored number out of range is not clamped to the nearest
    // bound but replaced by 1000. So 99 gives 1000, not 100, while the bounds 100 and 10000
    // themselves are accepted.
    const struct {
        int stored, limit;
    } cases[] = {{99, 1000}, {100, 100}, {10000, 10000}, {10001, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        // Configured anew for each case, before the preference is written, so that
        // ensureInitialized takes the limit from this case's value and not from the one before.
        TolvaneImageCacheManager::configureForTesting(&prefs, folder);
        prefs.setValue("image_cache.max_entries", Json(c.stored));
        runTask(TolvaneImageCacheManager::ensureInitialized());
        EXPECT_EQ(TolvaneImageCacheManager::maxEntries(), c.limit);
        EXPECT_EQ(TolvaneImageCacheManager::instance().maxEntries(), c.limit);
    }
}

TEST_F(ImageCacheTest, DiskUsageCountsTheCachedFilesAndAnEmptiedCacheMeasuresZero) {
    EXPECT_EQ(TolvaneImageCacheManager::diskUsageBytes(), 0) << "no folder yet";
    runTask(TolvaneImageCacheManager::ensureInitialized());
    runTask(TolvaneImageCacheManager::instance().file(url("a.png")));
    runTask(TolvaneImageCacheManager::instance().file(url("b.png")));
    // A lower bound, not an exact sum: the two pictures make 2000 bytes and the index lies in the
    // same folder.
    EXPECT_GE(TolvaneImageCacheManager::diskUsageBytes(), 2000);
    // A new limit keeps what is cached.
    runTask(TolvaneImageCacheManager::updateMaxEntries(500));
    EXPECT_EQ(TolvaneImageCacheManager::instance().entryCount(), 2);
    runTask(TolvaneImageCacheManager::emptyCache());
    EXPECT_EQ(TolvaneImageCacheManager::diskUsageBytes(), 0);
    EXPECT_EQ(TolvaneImageCacheManager::instance().entryCount(), 0);
}

namespace {

/// Answers by path: "/storage/big-declared" announces 20 MiB, "/storage/endless" streams 11 MiB without a
/// length, "/storage/hop" redirects out of the storage to "/a.png", anything else a small image.
class ScriptedImageServer {
public:
    // Listening without a port number takes any free one, which port() then reports.
    ScriptedImageServer() {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                tl::test::readHttpRequests(socket, [this, socket](const tl::test::HttpWireMessage &request) { answer(socket, request); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    QUrl url(const QString &host, const char *path) const { return QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(path)); }
    QStringList paths;

private:
    void answer(QTcpSocket *socket, const tl::test::HttpWireMessage &request) {
        const QString path = QString::fromLatin1(request.target);
        // Logged before the answer is chosen, so a request counts as made even if the client gives
        // up on the response.
        paths << path;
        QByteArray response;
        // Only 1 KiB follows the announced 20 MiB, so the refusal has to come from the header and
        // not from counting bytes.
        if (path == "/storage/big-declared")
            response = "HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\nConnection: close\r\n\r\n" + QByteArray(1024, 'x');
        else if (path == "/storage/endless")
            response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(11 * 1024 * 1024, 'x');
        else if (path == "/storage/hop")
            response = "HTTP/1.1 302 Found\r\nLocation: /a.png\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
            response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nimg";
        socket->write(response);
        // Closes only after the written bytes have gone out, so even the large body is not cut
        // short by this side.
        socket->disconnectFromHost();
    }
    QTcpServer _server;
};

}  // namespace

TEST(ImageCacheAddressTest, OnlyPublicHostAddressesArePublic) {
    const struct {
        const char *address;
        bool isPublic;
    } cases[] = {
        {"93.184.216.34", true},  {"2606:2800:220:1::1", true}, {"127.0.0.1", false},   {"127.8.0.1", false},
        {"10.1.2.3", false},      {"172.16.0.1", false},        {"172.32.0.1", true},   {"192.168.1.1", false},
        {"169.254.169.254", false}, {"100.64.0.1", false},      {"0.0.0.0", false},     {"224.0.0.1", false},
        {"255.255.255.255", false}, {"::1", false},             {"fe80::1", false},     {"fd00::1", false},
        {"::", false},            {"::ffff:127.0.0.1", false},  {"::ffff:8.8.8.8", true},
    };
    for (const auto &c : cases) EXPECT_EQ(isPublicHostAddress(QHostAddress(QString::fromLatin1(c.address))), c.isPublic) << c.address;
}

TEST(ImageCacheAddressTest, OtherUsersAddressesReachNoPrivateHostAndNoBodyPassesTheLimit) {
    QTemporaryDir dir;
    ScriptedImageServer server;
    ASSERT_NE(server.port(), 0);
    ImageCache cache(dir.filePath("cache"), "tolvane_image_cache", 100);
    // Our own backend's storage is on loopback and trusted; the rest of that host is not.
    cache.setTrustedBases({server.url("127.0.0.1", "/storage")});
    EXPECT_EQ(QFile(runTask(cache.file(server.url("127.0.0.1", "/storage/avatar.png")))).size(), 3);

    const struct {
        const char *name;
        QUrl url;
        const char *error;
    } refused[] = {
        {"loopback literal", server.url("127.0.0.1", "/a.png"), "non-public"},
        {"a name resolving to loopback", server.url("localhost", "/storage/avatar.png"), "non-public"},
        {"a path climbing out of the storage", server.url("127.0.0.1", "/storage/../a.png"), "non-public"},
        {"a redirect out of the storage", server.url("127.0.0.1", "/storage/hop"), "non-public"},
        {"a declared length over the limit", server.url("127.0.0.1", "/storage/big-declared"), "10 MiB"},
        {"an endless body", server.url("127.0.0.1", "/storage/endless"), "10 MiB"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // Emptied for each case so that the check on "/a.png" below speaks of this request alone.
        server.paths.clear();
        try {
            runTask(cache.file(c.url));
            ADD_FAILURE() << "downloaded";
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QLatin1String(c.error))) << e.what();
        }
        EXPECT_FALSE(server.paths.contains(QStringLiteral("/a.png"))) << "the private address was never requested";
    }
    // Only the avatar fetched at the start counts; none of the six refusals left an entry.
    EXPECT_EQ(cache.entryCount(), 1);
    EXPECT_EQ(QDir(dir.filePath("cache")).entryList(QDir::Files).size(), 2) << "the one image and the index, nothing partial";
}

namespace {

/// Loopback servers that hold every request until the test answers it, so the downloads in flight
/// can be counted. Several ports, because the HTTP client opens only six connections per server.
class HoldingImageServers {
public:
    explicit HoldingImageServers(int count) {
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            server->listen(QHostAddress::LocalHost);
            QTcpServer *raw = server.get();
            QObject::connect(raw, &QTcpServer::newConnection, [this, raw] {
                while (QTcpSocket *socket = raw->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                        socket->readAll();
                        // A request may arrive in several pieces, each raising readyRead; the mark
                        // makes a socket count once.
                        if (socket->property("held").toBool()) return;
                        socket->setProperty("held", true);
                        held << socket;
                        ++arrived;
                        // Keeps the highest number of requests open at one moment, which a check
                        // made between events could miss.
                        maxHeld = std::max(maxHeld, int(held.size()));
                    });
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                }
            });
            _servers.push_back(std::move(server));
        }
    }
    QUrl url(int server, int n) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/storage/%2.png").arg(_servers[std::size_t(server)]->serverPort()).arg(n));
    }
    // The servers differ only by port, so each needs a trusted base of its own.
    QList<QUrl> bases() const {
        QList<QUrl> out;
        for (const auto &s : _servers) out << QUrl(QStringLiteral("http://127.0.0.1:%1/storage").arg(s->serverPort()));
        return out;
    }
    void answerOldest() {
        // Needs at least one held request. A socket already closed and deleted has become null in
        // the QPointer and is dropped without an answer.
        QPointer<QTcpSocket> socket = held.takeFirst();
        if (!socket) return;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nimg");
        socket->disconnectFromHost();
    }
    QList<QPointer<QTcpSocket>> held;
    // Counts every request that ever came and never goes down, unlike held, which shrinks with
    // each answer.
    int arrived = 0;
    int maxHeld = 0;

private:
    std::vector<std::unique_ptr<QTcpServer>> _servers;
};

}  // namespace

TEST(ImageCacheDownloadsTest, NoMoreThanTenDownloadsRunAtOnceAndTheRestFollowAsSlotsFree) {
    QTemporaryDir dir;
    // Three servers allow 3 x 6 = 18 connections, more than ten, so the limit seen here is the
    // cache's and not the HTTP client's. Twelve pictures shared out in turn put four on each
    // server.
    HoldingImageServers servers(3);
    ImageCache cache(dir.filePath("cache"), "tolvane_image_cache", 100);
    cache.setTrustedBases(servers.bases());
    constexpr int kImages = 12;
    // The tasks are kept here so that all the downloads are under way together and their results
    // can be collected at the end.
    std::vector<QCoro::Task<QString>> downloads;
    for (int i = 0; i < kImages; ++i) downloads.push_back(cache.file(servers.url(i % 3, i)));

    ASSERT_TRUE(test::spinUntil([&] { return servers.arrived == ImageCache::kMaxConcurrentDownloads; }, 10000)) << servers.arrived;
    // One answer frees one slot: the eleventh request arrives, and no other with it.
    servers.answerOldest();
    ASSERT_TRUE(test::spinUntil([&] { return servers.arrived == ImageCache::kMaxConcurrentDownloads + 1; }, 10000));
    // Ten were held, one was answered and one came in: ten again.
    EXPECT_EQ(servers.held.size(), ImageCache::kMaxConcurrentDownloads);
    while (servers.arrived < kImages || !servers.held.isEmpty()) {
        // A freed slot's request needs a moment to arrive, so with nothing held the loop waits
        // before answering, as answerOldest must not meet an empty list.
        if (servers.held.isEmpty()) { ASSERT_TRUE(test::spinUntil([&] { return !servers.held.isEmpty(); }, 10000)); }
        servers.answerOldest();
    }
    for (auto &download : downloads) EXPECT_EQ(QFile(runTask(std::move(download))).size(), 3);
    // Equality checks both sides: the ten slots were all used at once, and never an eleventh.
    EXPECT_EQ(servers.maxHeld, ImageCache::kMaxConcurrentDownloads);
    EXPECT_EQ(cache.entryCount(), kImages);
}

}  // namespace TL_UNITY_ID
