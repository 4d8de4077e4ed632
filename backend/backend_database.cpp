#include "backend_database.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>
#include <sqlite3.h>

#include "sql_query.h"
#include "utils/log.h"

namespace tl::backend {

/// Copies the write-ahead log back into the database file on a thread and connection of its
/// own. Done by the writing connection, as SQLite does by default, the copy and its two syncs
/// fell inside whichever request's commit filled the log, which then took ten times as long as
/// the others.
class BackendDatabase::Checkpointer {
public:
    /// The log's size, in pages, from which it is copied back (SQLite's own default).
    static constexpr int kLogPages = 1000;
    /// The log's size past which it is emptied, waiting for readers as long as `kTruncateWaitMs`.
    static constexpr qint64 kTruncateBytes = 16 * 1024 * 1024;
    static constexpr int kTruncateWaitMs = 20;

    Checkpointer(std::string path, qint64 pageSize)
        : _path(std::move(path)), _truncateFrames(int(kTruncateBytes / pageSize)), _nextTruncate(_truncateFrames),
          _thread([this] { run(); }) {}
    ~Checkpointer() {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_one();
        _thread.join();
    }
    /// Called by SQLite after each commit of the writing connection, on its thread, with the
    /// write lock released.
    static int committed(void *self, sqlite3 *db, const char *, int logPages) {
        auto *checkpointer = static_cast<Checkpointer *>(self);
        if (logPages >= checkpointer->_nextTruncate) checkpointer->truncate(db);
        else if (logPages >= kLogPages) checkpointer->request();
        return SQLITE_OK;
    }

private:
    /// The log starts again from its beginning only at a moment no reader holds a snapshot in
    /// it; under steady reads that moment may never come by itself, and the log grows with every
    /// write. Past its bound it is copied back and emptied here, between two of the writer's
    /// transactions (a checkpoint of this kind keeps every writer out while it waits, and a
    /// transaction of the writer's caught by it would fail rather than wait): the readers of the
    /// moment get a short while to end their requests, and new ones read the database file.
    void truncate(sqlite3 *db) {
        // Every write waits while this does, and a reader holds the log only for its one request:
        // the wait looks again every tenth of a millisecond (SQLite's own waits step up from one
        // millisecond to a hundred, which every write under steady load then sat out).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTruncateWaitMs);
        sqlite3_busy_handler(db, &Checkpointer::shortWait, const_cast<std::chrono::steady_clock::time_point *>(&until));
        const int done = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(db, BackendDatabase::kBusyTimeoutMs);
        // A reader that did not end in time: try again once the log has grown by some more, so
        // that the writer is not held up at every commit.
        _nextTruncate = done == SQLITE_OK ? _truncateFrames : _nextTruncate + kLogPages;
    }
    static int shortWait(void *until, int) {
        if (std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point *>(until)) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 1;
    }
    void request() {
        {
            const std::lock_guard lock(_mutex);
            _wanted = true;
        }
        _wake.notify_one();
    }
    void run() {
        std::unique_ptr<SQLite::Database> db;
        bool failing = false;  // told once, until a copy succeeds again
        auto failed = [&failing](const QString &why) {
            if (!std::exchange(failing, true)) logLine(QStringLiteral("[backend] checkpoint failed: ") + why);
        };
        std::unique_lock lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _wanted || _stopping; });
            // What is left in the log at the end is copied when the writing connection closes.
            if (_stopping) return;
            _wanted = false;
            lock.unlock();
            try {
                if (!db) {
                    db = std::make_unique<SQLite::Database>(_path, SQLite::OPEN_READWRITE);
                    // A connection learns that the file keeps a log only once it has read it.
                    db->execAndGet("SELECT count(*) FROM sqlite_master");
                }
                // Passive: never waits for, nor holds up, the writer or a reader.
                const int done = sqlite3_wal_checkpoint_v2(db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                if (done == SQLITE_OK) failing = false;
                else if (done != SQLITE_BUSY) failed(QString::fromUtf8(sqlite3_errstr(done)));
            } catch (const std::exception &e) {
                failed(QString::fromUtf8(e.what()));
            }
            lock.lock();
        }
    }

    const std::string _path;
    const int _truncateFrames;
    int _nextTruncate;  // the writer's thread's alone
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _wanted = false;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the rest is set up
};

BackendDatabase::BackendDatabase(const QString &path) {
    _db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another connection to the file (a maintenance tool, a reader) makes a writer wait for
    // its turn rather than fail with "database is locked".
    _db->setBusyTimeout(kBusyTimeoutMs);
    _db->exec("PRAGMA journal_mode=WAL");
    _db->exec("PRAGMA synchronous=NORMAL");
    _db->exec("PRAGMA foreign_keys=ON");
    // Tables of a hundred thousand rows and more: keep their pages in memory rather than
    // reading them through a small cache on every request.
    _db->exec("PRAGMA cache_size=-65536");
    _db->exec("PRAGMA mmap_size=268435456");
    _db->exec("PRAGMA temp_store=MEMORY");
    // Whenever the log starts again from its beginning, the file is cut back to this size.
    _db->exec("PRAGMA journal_size_limit=16777216");
    // In place of the writer's own checkpoints (the hook replaces them).
    _checkpointer = std::make_unique<Checkpointer>(_db->getFilename(), _db->execAndGet("PRAGMA page_size").getInt64());
    sqlite3_wal_hook(_db->getHandle(), &Checkpointer::committed, _checkpointer.get());
    registerSqlFunctions(*_db);
    _db->exec(R"(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  last_sign_in_at TEXT);
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, user_id TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS one_time_tokens(
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, kind TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_codes(
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, code_challenge TEXT NOT NULL, method TEXT NOT NULL,
  expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS user_seqs(user_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS user_usage(
  table_name TEXT NOT NULL, user_id TEXT NOT NULL, rows INTEGER NOT NULL, bytes INTEGER NOT NULL,
  PRIMARY KEY(table_name, user_id));
CREATE TABLE IF NOT EXISTS objects(
  bucket TEXT NOT NULL, path TEXT NOT NULL, id TEXT NOT NULL, owner TEXT, content_type TEXT,
  cache_control TEXT, size INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  PRIMARY KEY(bucket, path));
)");
}

BackendDatabase::~BackendDatabase() {
    // No commit may ask the checkpointer once it has gone.
    sqlite3_wal_hook(_db->getHandle(), nullptr, nullptr);
}

namespace {

/// "yyyy-MM-ddTHH:mm:ss.uuuuuu+00:00" of a time in microseconds since the epoch. Its digits are
/// placed by hand: every written row takes one or two, and formatting them through printf took
/// longer than binding the row.
std::string timestampTextFromMicros(qint64 micros) {
    using namespace std::chrono;
    const sys_time<microseconds> at{microseconds(micros)};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{at - day};
    const int year = int(date.year());
    if (year < 0 || year > 9999) {
        char text[48];
        const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", year,
                                         unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                                         int(time.minutes().count()), int(time.seconds().count()),
                                         static_cast<long long>(time.subseconds().count()));
        return std::string(text, size_t(std::max(0, length)));
    }
    char text[] = "0000-00-00T00:00:00.000000+00:00";
    auto put = [&text](int at, long long value, int digits) {
        for (int i = at + digits - 1; i >= at; --i, value /= 10) text[i] = char('0' + value % 10);
    };
    put(0, year, 4);
    put(5, unsigned(date.month()), 2);
    put(8, unsigned(date.day()), 2);
    put(11, time.hours().count(), 2);
    put(14, time.minutes().count(), 2);
    put(17, time.seconds().count(), 2);
    put(20, time.subseconds().count(), 6);
    return std::string(text, sizeof text - 1);
}

QString timestampFromMicros(qint64 micros) { return QString::fromStdString(timestampTextFromMicros(micros)); }

/// Microseconds since the epoch, never the same twice.
qint64 uniqueMicrosNow() {
    // Microseconds, and never the same twice: rows written one after another within a
    // millisecond still sort in the order they were written, as "created_at" orderings expect.
    static std::atomic<qint64> last{0};
    const qint64 wall = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    qint64 previous = last.load();
    qint64 micros = std::max(wall, previous + 1);
    while (!last.compare_exchange_weak(previous, micros)) micros = std::max(wall, previous + 1);
    return micros;
}

}  // namespace

QString timestampFromMSecs(qint64 msecs) { return timestampFromMicros(msecs * 1000); }

QString timestampNow() { return timestampFromMicros(uniqueMicrosNow()); }

std::string timestampNowText() { return timestampTextFromMicros(uniqueMicrosNow()); }

QString newUuid() { return QString::fromLatin1(newUuidText()); }

std::string newUuidText() {
    // The random bytes come from the system a few thousand at a time: asking it once per id
    // cost more than the rest of filling in an inserted row.
    thread_local std::array<unsigned char, 4096> pool;
    thread_local size_t used = pool.size();
    if (used + 16 > pool.size()) {
        randombytes_buf(pool.data(), pool.size());
        used = 0;
    }
    std::array<char, 16> bytes;
    std::memcpy(bytes.data(), pool.data() + used, bytes.size());
    used += bytes.size();
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, as QUuid writes it.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[uchar(bytes[i]) >> 4];
        text += digits[uchar(bytes[i]) & 0x0F];
    }
    return text;
}

}  // namespace tl::backend
