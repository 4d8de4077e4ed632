#include "store/backend_database.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>
#include <sqlite3.h>

#include "store/sql_query.h"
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

OpenReads::Slot OpenReads::claim() {
    const std::lock_guard lock(_mutex);
    return Slot(_began.emplace_back(0), _endBefore);
}

bool OpenReads::anyBegunBefore(qint64 at) const {
    const std::lock_guard lock(_mutex);
    return std::any_of(_began.begin(), _began.end(), [at](const std::atomic<qint64> &began) {
        const qint64 t = began.load();
        return t != 0 && t < at;
    });
}

void OpenReads::endBegunBefore(qint64 at) {
    qint64 was = _endBefore.load();
    while (was < at && !_endBefore.compare_exchange_weak(was, at)) {
    }
}

qint64 OpenReads::now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

/// Copies the write-ahead log back into the database file on a thread and connection of its own.
/// Done by the writing connection, as SQLite does by default, the copy and its two syncs fell
/// inside whichever request's commit filled the log, which then took ten times as long as the
/// others.
///
/// The log starts again from its beginning only when a write begins with all of it copied and no
/// reader still in it; under steady writes and reads that moment may never come by itself, and the
/// log grows with every write. Past a quarter of its bound, the checkpointer first copies beside the
/// writer and syncs the database file; then the writer, just after a commit (its lock released)
/// and with the checkpointer free, waits a short while for it to copy what is left
/// and for the readers of the moment to move to the database file: its next write then starts the
/// log again, and `journal_size_limit` cuts the file back. A reader that holds its snapshot longer,
/// or a disk slow to sync, makes that try fail; the next comes a little later (at most a thousand
/// pages). From half of the bound the log must start again: the service's own reads that keep it
/// from doing so (those still reading a short while after the try began) are ended, and answer that
/// the log must start again. No write waits for a read.
///
/// A read of a connection outside the service cannot be ended: when the log cannot be copied
/// although the service's reads have let it go, the service says so once and lets the log grow,
/// copying beside the writer and trying again only each time the log has grown by half its bound
/// (the writer then seldom waits for it). Once a copy finds all of the log in the database file
/// (the outside read has ended), the next try starts the log again and cuts it back.
///
/// The checkpointer never takes the write lock to copy: emptying the log with a truncating
/// checkpoint that took the lock between two of the writer's transactions held every write still
/// for 20-50 ms, while it fought the writer for the lock, copied and cut the file (whose blocks the
/// next writes then had to find again). It takes it only during a try, once all is copied, to wait
/// for the readers to leave the log.
class BackendDatabase::Checkpointer {
public:
    /// The log's size, in pages, from which it is copied back (SQLite's own default).
    static constexpr int kLogPages = 1000;
    /// How long the writer waits for a short try to make the log ready to start again.
    static constexpr std::chrono::milliseconds kRestartWait{20};
    /// How long the writer waits for a try once the log is three eighths of its bound (half way to
    /// where it must start again), or more: a copy slow to sync then holds up the writes a while.
    static constexpr std::chrono::milliseconds kPressedWait{250};
    /// How long the writer waits for a try once the log is five eighths of its bound (a few
    /// writes short of it): the reads that kept it are ended by then, so what is left is the copy
    /// and its syncs, which on a busy disk take longer than the waits above, and the log would
    /// grow on past its bound with every write meanwhile. Bounded all the same, for a read outside
    /// the service that cannot be ended.
    static constexpr std::chrono::milliseconds kBoundWait{5000};
    /// How long the reads that keep a log that must start again are given to end by themselves
    /// before they are ended: those of the moment take microseconds.
    static constexpr std::chrono::milliseconds kEndGrace{20};
    /// How often a try looks again at the reads still in the log.
    static constexpr std::chrono::microseconds kCatchUpStep{50};

    Checkpointer(std::string path, qint64 pageSize, qint64 maxLogBytes, OpenReads &reads)
        : _path(std::move(path)), _restartPages(int(std::max<qint64>(1, maxLogBytes / 4 / pageSize))),
          _boundPages(int(std::max<qint64>(2, maxLogBytes / 2 / pageSize))), _pressedPages((_restartPages + _boundPages) / 2),
          _fullPages(int(std::max<qint64>(4, maxLogBytes * 5 / 8 / pageSize))),
          _retryPages(std::clamp(_restartPages / 2, 1, kLogPages)), _reads(reads), _nextRestart(_restartPages),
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
        checkpointer->_reads.committed();
        checkpointer->afterCommit(logPages);
        return SQLITE_OK;
    }
    /// On the writer's thread: see BackendDatabase::AnswersFirst. Ending it makes the try that
    /// fell due meanwhile.
    void deferTries(bool deferred) {
        _triesDeferred = deferred;
        if (deferred) return;
        if (const std::optional<DueTry> due = std::exchange(_tryDue, std::nullopt)) restart(*due);
    }

private:
    /// passive: a copy beside the writer; synced: the same, then the database file synced (see
    /// syncDatabaseFile); brief and ending: a try the writer waits for.
    enum class Try { passive, synced, brief, ending };
    struct DueTry {
        int logPages;
        std::chrono::milliseconds wait;
        Try mode;
    };

    /// On the writer's thread.
    void afterCommit(int logPages) {
        // Smaller than at the last commit: this write started the log again.
        if (logPages < std::exchange(_lastLogPages, logPages)) {
            _nextRestart = _restartPages;
            _syncedForTry = false;
            if (std::exchange(_outside, false)) logLine(QStringLiteral("[backend] the database's log starts again"));
        }
        if (_outsideSeen.exchange(false) && !std::exchange(_outside, true)) {
            _copiedWhole = false;
            _nextRestart = logPages + _boundPages;
            logLine(QStringLiteral("[backend] a connection outside the service holds a read of the database: its log "
                                   "cannot start again and grows until that read ends"));
        }
        if (_outside) {
            // A copy that found the whole log in the database file shows that the outside read has
            // ended. Until then the writer waits for nothing, but for one try each time the log has
            // grown by half its bound again: the service's own reads may be what keeps it by then.
            if (_copiedWhole.exchange(false) || logPages >= _nextRestart) {
                _nextRestart = logPages + _boundPages;
                schedule(DueTry{logPages, kPressedWait, Try::ending});
            } else {
                request(logPages, Try::passive);
            }
        } else if (logPages >= _nextRestart) {
            // The try waits for nothing under way: a copy in progress and its two syncs (tens of
            // milliseconds on a busy disk) would take most of the writer's wait. None is asked for
            // meanwhile, so the next commits find the checkpointer free. Only half way to the bound
            // does the writer wait for a copy under way, and longer. Whether the try makes it or
            // not, the log starts again only at the writer's next write (an outside reader may
            // still keep it): the next try comes a little later unless it has.
            const bool pressed = logPages >= _pressedPages;
            if (!pressed && !std::exchange(_syncedForTry, true)) {
                request(logPages, Try::synced);
            } else if (pressed || idle()) {
                const std::chrono::milliseconds wait = logPages >= _fullPages ? kBoundWait : pressed ? kPressedWait : kRestartWait;
                schedule(DueTry{logPages, wait, logPages >= _boundPages ? Try::ending : Try::brief});
                _nextRestart = logPages + _retryPages;
                _syncedForTry = false;
            }
        } else if (logPages >= kLogPages) {
            request(logPages, Try::passive);
        }
    }
    void schedule(const DueTry &due) {
        if (_triesDeferred) _tryDue = due;
        else restart(due);
    }
    /// Which request this is, counted from 1.
    std::uint64_t request(int logPages, Try mode, std::chrono::milliseconds wait = kRestartWait) {
        std::uint64_t asked = 0;
        {
            const std::lock_guard lock(_mutex);
            _logPages = logPages;
            _mode = mode;
            _tryUntil = std::chrono::steady_clock::now() + wait;
            asked = ++_asked;
        }
        _wake.notify_one();
        return asked;
    }
    /// Whether the checkpointer has nothing to do.
    bool idle() {
        const std::lock_guard lock(_mutex);
        return !_busy && _logPages == 0;
    }
    /// Has the log copied and its readers moved on while the writer waits: when that is done in
    /// time, the writer's next write starts the log again.
    void restart(const DueTry &due) {
        const std::uint64_t asked = request(due.logPages, due.mode, due.wait);
        std::unique_lock lock(_mutex);
        // This try's own end: one still under way from before (its writer's wait over) ends
        // first, and ending the wait then would leave the log growing while this one is never
        // made.
        _done.wait_for(lock, due.wait, [this, asked] { return _tried >= asked; });
        // Too late now, if not done: the copy goes on beside the writer, which it never holds up.
        _mode = Try::passive;
    }

    enum class Outcome { ready, readsLate, copyBlocked };
    /// On the checkpointer's thread, while the writer waits (it writes nothing meanwhile): copies
    /// what is left of the log without taking the write lock, and waits for the service's reads
    /// begun before all of it was in the database file (`ending`: past a short grace, ends them).
    /// New reads read the database file alone, so that the writer's next write starts the log
    /// again.
    ///
    /// A checkpoint that took the write lock for this (SQLite's restarting one) held it through
    /// its two syncs: on a busy disk past the writer's wait, and the writer's next write then
    /// waited for the lock until the syncs had ended, at times a few hundred milliseconds.
    Outcome catchUp(SQLite::Database &db, std::chrono::steady_clock::time_point until, bool ending) {
        // A read begun before the writer's last commit may hold a snapshot the copy cannot pass:
        // waited for first (they take microseconds), so that one copy with its syncs takes all.
        // A read begun since may hold the copy as well: SQLite keeps four places for the readers
        // of a log, each at one point of it, and a read that begins while every place is held
        // shares one at its older point. So while the copy is held, the service's reads open at
        // that moment are waited for (and ended) in their turn; only a copy held with none of
        // them open is held by a reader outside the service.
        while (true) {
            if (!readsGone(OpenReads::now(), until, ending)) return Outcome::readsLate;
            if (copyAll(db)) break;
            if (!_reads.anyBegunBefore(OpenReads::now())) {
                while (!copyAll(db))
                    if (std::chrono::steady_clock::now() >= until) return Outcome::copyBlocked;
                    else std::this_thread::sleep_for(kCatchUpStep);
                break;
            }
            std::this_thread::sleep_for(kCatchUpStep);
        }
        if (!readsGone(OpenReads::now(), until, ending)) return Outcome::readsLate;
        // Past the writer's wait its writes may hold the lock again: a refusal would tell nothing.
        if (std::chrono::steady_clock::now() >= until) return Outcome::readsLate;
        return readersLeftLog(db, until) ? Outcome::ready : Outcome::copyBlocked;
    }
    /// Whether every reader has left the log by `until`. One that began while the copy ran holds a
    /// place at the log's end until its read ends (a paused outside reader, for long), and while it
    /// does the writer's next write cannot start the log again. A restarting checkpoint waits for
    /// exactly that; with all of the log copied already, it copies and syncs nothing. It holds the
    /// write lock meanwhile, which the writer, waiting for this try, does not need.
    static bool readersLeftLog(SQLite::Database &db, std::chrono::steady_clock::time_point until) {
        sqlite3_busy_handler(db.getHandle(), &waitUntil, &until);
        const int done = sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        db.setBusyTimeout(kBusyTimeoutMs);
        if (done != SQLITE_OK && done != SQLITE_BUSY) throw SQLite::Exception(sqlite3_errstr(done), done);
        return done == SQLITE_OK;
    }
    static int waitUntil(void *until, int) {
        if (std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point *>(until)) return 0;
        std::this_thread::sleep_for(kCatchUpStep);
        return 1;
    }
    /// Whether the service's reads begun before `at` have ended by `until`.
    bool readsGone(qint64 at, std::chrono::steady_clock::time_point until, bool ending) {
        const auto endFrom = std::chrono::steady_clock::now() + kEndGrace;
        while (_reads.anyBegunBefore(at)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            if (ending && now >= endFrom) _reads.endBegunBefore(at);
            std::this_thread::sleep_for(kCatchUpStep);
        }
        return true;
    }
    /// Copies what it can of the log without waiting for, nor holding up, the writer or a reader:
    /// whether all of it is in the database file now.
    static bool copyAll(SQLite::Database &db) {
        int logFrames = 0, copied = 0;
        const int done = sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
        if (done != SQLITE_OK && done != SQLITE_BUSY) throw SQLite::Exception(sqlite3_errstr(done), done);
        return done == SQLITE_OK && copied >= logFrames;
    }

    /// Writes what the copies so far put in the database file to the disk, before a try. SQLite
    /// syncs it only after a copy that found all of the log there, which under steady writes is
    /// the try's own: its sync would write the pages of every copy since the log started (most of
    /// the writer's wait at a try, on a busy disk), rather than only what the try copied.
    static void syncDatabaseFile(SQLite::Database &db) {
        sqlite3_file *file = nullptr;
        if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods) return;
        const int done = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        if (done != SQLITE_OK) throw SQLite::Exception(sqlite3_errstr(done), done);
    }

    void run() {
        std::unique_ptr<SQLite::Database> db;
        bool failing = false;  // told once, until a copy succeeds again
        std::unique_lock lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _logPages > 0 || _stopping; });
            // What is left in the log at the end is copied when the writing connection closes.
            if (_stopping) return;
            _logPages = 0;
            const Try mode = _mode;
            const auto until = _tryUntil;
            const std::uint64_t asked = _asked;
            _busy = true;
            lock.unlock();
            try {
                if (!db) {
                    db = std::make_unique<SQLite::Database>(_path, SQLite::OPEN_READWRITE);
                    db->setBusyTimeout(kBusyTimeoutMs);
                    // A connection learns that the file keeps a log only once it has read it.
                    db->execAndGet("SELECT count(*) FROM sqlite_master");
                }
                if (mode == Try::passive || mode == Try::synced) {
                    if (copyAll(*db)) _copiedWhole = true;
                    // Also after a whole copy: SQLite syncs only when no commit came meanwhile.
                    if (mode == Try::synced) syncDatabaseFile(*db);
                } else if (catchUp(*db, until, mode == Try::ending) == Outcome::copyBlocked && mode == Try::ending) {
                    _outsideSeen = true;
                }
                failing = false;
            } catch (const std::exception &e) {
                if (!std::exchange(failing, true)) logLine(QStringLiteral("[backend] checkpoint failed: ") + QString::fromUtf8(e.what()));
            }
            lock.lock();
            _busy = false;
            if (mode == Try::brief || mode == Try::ending) {
                _tried = asked;
                if (_asked == asked) _mode = Try::passive;
                _done.notify_one();
            }
        }
    }

    const std::string _path;
    const int _restartPages;  // from here the writer tries briefly to have the log start again
    const int _boundPages;    // from here the log must start again: the reads that keep it are ended
    const int _pressedPages;  // from here the writer waits longer for a try
    const int _fullPages;     // five eighths of the bound: from here the writer waits for the copy's syncs
    const int _retryPages;    // how much later a try that failed is made again
    OpenReads &_reads;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _done;  // a try the writer waits for has been made
    int _logPages = 0;              // the log's size at the last commit not yet looked at; 0: none
    Try _mode = Try::passive;       // what the writer waits for (passive: nothing)
    std::uint64_t _asked = 0;       // requests made
    std::uint64_t _tried = 0;       // the last try made
    std::chrono::steady_clock::time_point _tryUntil;  // when the writer stops waiting for the try
    bool _busy = false;             // a copy is under way
    bool _stopping = false;
    // Told by the checkpointer, looked at by the writer:
    std::atomic<bool> _outsideSeen{false};  // a try found the log kept by a read not the service's
    std::atomic<bool> _copiedWhole{false};  // a copy found all of the log in the database file
    // The writer's own:
    int _nextRestart;  // the log's size at which it next tries
    int _lastLogPages = 0;
    bool _outside = false;  // a read outside the service keeps the log: no tries until it has gone
    bool _triesDeferred = false;
    bool _syncedForTry = false;  // the copy that syncs the database file before the next try was asked for
    std::optional<DueTry> _tryDue;  // a try that fell due while tries were deferred
    std::thread _thread;  // last: starts once the rest is set up
};

BackendDatabase::BackendDatabase(const QString &path, qint64 maxLogBytes) {
    // SQLite counts the memory it holds under one lock for the whole process, taken at every
    // allocation of every connection: the server threads' readers and the writer queued on it
    // (nothing here reads the count). Only possible before SQLite's first use in the process;
    // later it is refused and the count stays.
    static const bool uncounted [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    _db = std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another connection to the file (the checkpointer emptying the log, a maintenance tool)
    // makes a writer wait for its turn rather than fail with "database is locked".
    _busyWait = std::make_unique<BusyWait>(kBusyTimeoutMs);
    _db->exec("PRAGMA journal_mode=WAL");
    // In place of the writer's own checkpoints (the hook replaces them).
    _checkpointer =
        std::make_unique<Checkpointer>(_db->getFilename(), _db->execAndGet("PRAGMA page_size").getInt64(), maxLogBytes, _openReads);
    _maxLogBytes = maxLogBytes;
    configure();
    _db->exec(R"(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  last_sign_in_at TEXT);
CREATE TABLE IF NOT EXISTS one_time_tokens(
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, kind TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_codes(
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, code_challenge TEXT NOT NULL, method TEXT NOT NULL,
  expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS user_seqs(user_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users_going(user_id TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS user_usage(
  table_name TEXT NOT NULL, user_id TEXT NOT NULL, rows INTEGER NOT NULL, bytes INTEGER NOT NULL,
  PRIMARY KEY(table_name, user_id));
CREATE TABLE IF NOT EXISTS objects(
  bucket TEXT NOT NULL, path TEXT NOT NULL, id TEXT NOT NULL, owner TEXT, content_type TEXT,
  cache_control TEXT, size INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  PRIMARY KEY(bucket, path));
)");
}

void BackendDatabase::configure() {
    _busyWait->install(_db->getHandle());
    _db->exec("PRAGMA synchronous=NORMAL");
    _db->exec("PRAGMA foreign_keys=ON");
    // Tables of a hundred thousand rows and more: keep their pages in memory rather than
    // reading them through a small cache on every request.
    _db->exec("PRAGMA cache_size=-65536");
    _db->exec("PRAGMA mmap_size=268435456");
    _db->exec("PRAGMA temp_store=MEMORY");
    // Whenever the log starts again from its beginning, the file is cut back to three eighths of
    // its bound, where the writer starts to wait longer for a try. Not to a quarter, where the
    // tries begin: every round then cut off the frames written past it (4 ms in the commit that
    // started the log again, on a busy disk), and the next round's had to find their blocks again.
    _db->exec("PRAGMA journal_size_limit=" + std::to_string(std::max<qint64>(0, _maxLogBytes * 3 / 8)));
    sqlite3_wal_hook(_db->getHandle(), &Checkpointer::committed, _checkpointer.get());
    registerSqlFunctions(*_db);
}

void BackendDatabase::reopen() {
    // Closing with a statement still prepared would fail, and leave the old connection open.
    if (sqlite3_next_stmt(_db->getHandle(), nullptr))
        throw SQLite::Exception("a statement of the connection is still prepared", SQLITE_BUSY);
    sqlite3_wal_hook(_db->getHandle(), nullptr, nullptr);
    const std::string path = _db->getFilename();
    *_db = SQLite::Database(path, SQLite::OPEN_READWRITE);
    configure();
}

BackendDatabase::AnswersFirst::AnswersFirst(BackendDatabase &database) : _database(database) {
    _database._checkpointer->deferTries(true);
}

BackendDatabase::AnswersFirst::~AnswersFirst() { _database._checkpointer->deferTries(false); }

BackendDatabase::~BackendDatabase() {
    // No commit may ask the checkpointer once it has gone.
    sqlite3_wal_hook(_db->getHandle(), nullptr, nullptr);
}

std::uint32_t logPagesWritten(SQLite::Database &db) {
    int pages = 0, unused = 0;
    sqlite3_db_status(db.getHandle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &unused, 0);
    return std::uint32_t(pages);
}

qint64 logPagesIn(SQLite::Database &db, qint64 bytes) {
    constexpr qint64 kFrameHeaderBytes = 24;
    return bytes / (db.execAndGet("PRAGMA page_size").getInt64() + kFrameHeaderBytes);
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
