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

/// Waits for another connection's lock in steps of a tenth of a millisecond, up to `limitMs` in
/// all. SQLite's own waits step up from one millisecond to a hundred, and a write under steady load
/// then sat out far longer than the lock it waited for was held.
struct BackendDatabase::BusyWait {
    explicit BusyWait(int limitMs) : limit(limitMs) {}
    void install(sqlite3 *db) { sqlite3_busy_handler(db, &BusyWait::step, this); }
    static int step(void *self, int count) {
        auto *wait = static_cast<BusyWait *>(self);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) wait->until = now + wait->limit;
        else if (now >= wait->until) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 1;
    }
    const std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point until;
};

/// Copies the write-ahead log back into the database file on a thread and connection of its own.
/// Done by the writing connection, as SQLite does by default, the copy and its two syncs fell
/// inside whichever request's commit filled the log, which then took ten times as long as the
/// others.
///
/// The log starts again from its beginning only when a write begins with all of it copied and no
/// reader still in it; under steady writes and reads that moment may never come by itself, and the
/// log grows with every write. Once it is past its bound, the writer, just after a commit (its lock
/// released), waits a short while for the checkpointer to copy what is left and for the readers of
/// the moment to move to the database file: its next write then starts the log again, and
/// `journal_size_limit` cuts the file back. The checkpointer takes the write lock only while the
/// writer waits for it: emptying the log with a truncating checkpoint that took the lock between
/// two of the writer's transactions held every write still for 20-50 ms, while it fought the
/// writer for the lock, copied and cut the file (whose blocks the next writes then had to find
/// again).
class BackendDatabase::Checkpointer {
public:
    /// The log's size, in pages, from which it is copied back (SQLite's own default).
    static constexpr int kLogPages = 1000;
    /// The log's size past which the writer waits for it to be made ready to start again.
    static constexpr qint64 kRestartBytes = 16 * 1024 * 1024;
    /// How long the writer waits for that, at most, and how long of that the readers of the moment
    /// are given to end theirs.
    static constexpr std::chrono::milliseconds kRestartWait{20};
    static constexpr int kReadersWaitMs = 10;

    Checkpointer(std::string path, qint64 pageSize)
        : _path(std::move(path)), _restartPages(int(kRestartBytes / pageSize)), _nextRestart(_restartPages),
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
    static int committed(void *self, sqlite3 *, const char *, int logPages) {
        auto *checkpointer = static_cast<Checkpointer *>(self);
        if (logPages >= checkpointer->_nextRestart) checkpointer->readyToRestart(logPages);
        else if (logPages >= kLogPages) checkpointer->request(logPages, false);
        return SQLITE_OK;
    }

private:
    void request(int logPages, bool restart) {
        {
            const std::lock_guard lock(_mutex);
            _logPages = logPages;
            _restartWanted = restart;
        }
        _wake.notify_one();
    }
    /// On the writer's thread: has the log copied and its readers moved on, waiting at most
    /// kRestartWait. A reader that held its snapshot longer: try again once the log has grown by
    /// some more, so that the writer is not held up at every commit.
    void readyToRestart(int logPages) {
        request(logPages, true);
        std::unique_lock lock(_mutex);
        const bool ready = _done.wait_for(lock, kRestartWait, [this] { return !_restartWanted; }) && _restartReady;
        _restartWanted = false;  // too late now: the checkpointer must not take the lock from the writer
        _nextRestart = ready ? _restartPages : logPages + kLogPages;
    }
    void run() {
        std::unique_ptr<SQLite::Database> db;
        BusyWait readersWait(kReadersWaitMs);
        bool failing = false;  // told once, until a copy succeeds again
        auto failed = [&failing](const QString &why) {
            if (!std::exchange(failing, true)) logLine(QStringLiteral("[backend] checkpoint failed: ") + why);
        };
        std::unique_lock lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _logPages > 0 || _stopping; });
            // What is left in the log at the end is copied when the writing connection closes.
            if (_stopping) return;
            _logPages = 0;
            const bool restart = _restartWanted;
            lock.unlock();
            bool ready = false;
            try {
                if (!db) {
                    db = std::make_unique<SQLite::Database>(_path, SQLite::OPEN_READWRITE);
                    // A connection learns that the file keeps a log only once it has read it.
                    db->execAndGet("SELECT count(*) FROM sqlite_master");
                    readersWait.install(db->getHandle());
                }
                // Passive: never waits for, nor holds up, the writer or a reader. While the writer
                // waits, the write lock is free: the rest of the log is copied under it, and the
                // readers of the moment get a short while to end their requests (new ones read the
                // database file).
                const int done = sqlite3_wal_checkpoint_v2(
                    db->getHandle(), nullptr, restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                ready = restart && done == SQLITE_OK;
                if (done == SQLITE_OK) failing = false;
                else if (done != SQLITE_BUSY) failed(QString::fromUtf8(sqlite3_errstr(done)));
            } catch (const std::exception &e) {
                failed(QString::fromUtf8(e.what()));
            }
            lock.lock();
            if (restart && _restartWanted) {
                _restartReady = ready;
                _restartWanted = false;
                _done.notify_one();
            }
        }
    }

    const std::string _path;
    const int _restartPages;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _done;  // a restart the writer waits for has been tried
    int _logPages = 0;              // the log's size at the last commit not yet looked at; 0: none
    int _nextRestart;               // the log's size at which the writer next waits (the writer's)
    bool _restartWanted = false;    // the writer waits for the log to be made ready to start again
    bool _restartReady = false;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the rest is set up
};

BackendDatabase::BackendDatabase(const QString &path) {
    // SQLite counts the memory it holds under one lock for the whole process, taken at every
    // allocation of every connection: the server threads' readers and the writer queued on it
    // (nothing here reads the count). Only possible before SQLite's first use in the process;
    // later it is refused and the count stays.
    static const bool uncounted [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    _db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another connection to the file (the checkpointer emptying the log, a maintenance tool)
    // makes a writer wait for its turn rather than fail with "database is locked".
    _busyWait = std::make_unique<BusyWait>(kBusyTimeoutMs);
    _busyWait->install(_db->getHandle());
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
