#pragma once
// The tables' SQLite file ("backend.db" in the data folder): users and their one-time tokens and
// codes, the rows of every registered table (each in its own table, see RowStore), and the
// metadata of stored objects. The sessions have a file of their own (AuthDatabase).
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace SQLite {
class Database;
}

namespace tl::backend {

/// The reads of the service's own read-only connections (one per server thread) in progress, each
/// with the time it began: a read holds its snapshot of the log, and the log can start again only
/// once the reads that began before it was copied back have ended. When it must start again, those
/// still reading are ended (`endBegunBefore`).
class OpenReads {
public:
    using Clock = std::chrono::steady_clock;
    /// One connection's place; reads of one connection never overlap.
    class Slot {
    public:
        /// Marks a read from now until the guard goes.
        class Read {
        public:
            Read(std::atomic<qint64> &began, const std::atomic<qint64> &endBefore)
                : _began(began), _endBefore(endBefore), _at(std::max<qint64>(1, now())) {
                _began = _at;
            }
            explicit Read(const Slot &slot) : Read(*slot._began, *slot._endBefore) {}
            ~Read() { _began = 0; }
            Read(const Read &) = delete;
            Read &operator=(const Read &) = delete;
            /// Whether the log needs this read to end now; asked on the read's own thread.
            bool ended() const { return _at < _endBefore.load(); }
            /// For an ended read: how long before the moment the log needed it gone it began
            /// (microseconds).
            qint64 begunBeforeItsEnd() const { return _endBefore.load() - _at; }

        private:
            std::atomic<qint64> &_began;
            const std::atomic<qint64> &_endBefore;
            const qint64 _at;
        };
        Slot(std::atomic<qint64> &began, const std::atomic<qint64> &endBefore) : _began(&began), _endBefore(&endBefore) {}
        Read read() const { return Read(*_began, *_endBefore); }

    private:
        std::atomic<qint64> *_began;
        const std::atomic<qint64> *_endBefore;
    };
    Slot claim();
    /// Whether a read that began before `at` (microseconds of `now`) is still in progress.
    bool anyBegunBefore(qint64 at) const;
    /// Asks the reads begun before `at` to end: their statements stop as at a spent budget, and a
    /// read begun later is not touched.
    void endBegunBefore(qint64 at);
    static qint64 now();
    /// How many commits the tables' writer has made, counted once each has ended: a read that
    /// began after the count was `n` sees every write answered while it is still `n`.
    quint64 commits() const { return _commits.load(std::memory_order_acquire); }
    void committed() { _commits.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<quint64> _commits{0};
    mutable std::mutex _mutex;
    std::deque<std::atomic<qint64>> _began;  // per slot: when its read began; 0: none
    std::atomic<qint64> _endBefore{0};
};

class BackendDatabase {
public:
    /// How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;

    /// Opens (creating when missing) the database file and its schema. Throws on failure.
    /// `maxLogBytes` bounds the write-ahead log: from a quarter of it the log is made to start
    /// again, and from half of it the service's reads that keep it from doing so are ended.
    explicit BackendDatabase(const QString &path, qint64 maxLogBytes = 64LL * 1024 * 1024);
    ~BackendDatabase();
    SQLite::Database &db() { return *_db; }
    OpenReads &openReads() { return _openReads; }
    /// Closes the writing connection and opens it again, set up as before: a transaction it could
    /// not end goes with it. Every statement prepared on it must have been finalized; throws
    /// otherwise, or when the file cannot be opened.
    void reopen();

    /// While one lives (on the writing connection's thread), the writer's brief wait for the log to
    /// start again comes when it ends, not inside the commit that reached the mark: the wait
    /// (a copy of the log and its syncs, up to tens of milliseconds) then delays the next writes
    /// only, not the answers of those just committed.
    class AnswersFirst {
    public:
        explicit AnswersFirst(BackendDatabase &database);
        ~AnswersFirst();
        AnswersFirst(const AnswersFirst &) = delete;
        AnswersFirst &operator=(const AnswersFirst &) = delete;

    private:
        BackendDatabase &_database;
    };

private:
    /// The writing connection's settings, hooks and functions.
    void configure();

    struct BusyWait;
    class Checkpointer;
    std::unique_ptr<BusyWait> _busyWait;  // the writing connection's; outlives it
    OpenReads _openReads;
    std::unique_ptr<SQLite::Database> _db;
    // Declared after the connection, so that it ends (and closes its own) first.
    std::unique_ptr<Checkpointer> _checkpointer;
    qint64 _maxLogBytes = 0;
};

/// How many pages a connection has written into its write-ahead log, a running count that wraps:
/// those of its commits, and those a write spilled there before its commit (it changed more than
/// the page cache holds). A write rolled back leaves what it spilled past the log's end, where the
/// next write writes over it: the log's file grows by what one write spills past the log's content,
/// wherever earlier writes left the file's end.
std::uint32_t logPagesWritten(SQLite::Database &db);
/// How many of a connection's pages `bytes` of its log hold, each with its frame's header.
qint64 logPagesIn(SQLite::Database &db, qint64 bytes);

/// "2026-01-02T03:04:05.678901+00:00": the time form the REST layer writes, strictly increasing.
QString timestampNow();
/// The same as UTF-8 text, for a row's JSON.
std::string timestampNowText();
QString timestampFromMSecs(qint64 msecs);
/// A new random UUID (version 4) in its plain text form.
QString newUuid();
/// The same as UTF-8 text, for a row's JSON.
std::string newUuidText();

}  // namespace tl::backend
