#include "service/backend_reader.h"

#include <QDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "service/backend_service.h"
#include "store/backend_database.h"
#include "store/sql_query.h"

namespace tl::backend {
namespace {

std::unique_ptr<SQLite::Database> openReadOnly(const BackendService &service) {
    // Without SQLite's lock per connection: a reader belongs to one server thread, and every
    // call a read makes (each column of each row) took and gave back that lock.
    auto db = std::make_unique<SQLite::Database>(
        QDir(service.options().dataDir).filePath(QStringLiteral("backend.db")).toStdString(),
        SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(BackendDatabase::kBusyTimeoutMs);
    // No memory map: each connection maps the file apart, and every reader's map of the whole
    // file would count in the service's memory. Pages come through the system's file cache into
    // a small cache per reader (its upper index pages stay).
    db->exec("PRAGMA mmap_size=0");
    db->exec("PRAGMA cache_size=-2048");
    db->exec("PRAGMA temp_store=MEMORY");
    registerSqlFunctions(*db);
    // The sessions that tokens name, and the refresh tokens whose account a request is charged to.
    service.sessionsFile().attachTo(*db);
    return db;
}

/// The answer to a read ended for the database's log, which could not start again past it: the
/// same read sent again reads a fresh snapshot.
HttpResponse logMustRestart() {
    HttpResponse r = restError(RestError{503, QStringLiteral("57014"), QStringLiteral("canceling statement: the database's log must start again"),
                                         QStringLiteral("the read held its snapshot while the log reached half of its bound"),
                                         QStringLiteral("Send the request again.")});
    r.setHeader("Retry-After", "1");
    return r;
}

}  // namespace

BackendReader::BackendReader(BackendService &service)
    : _service(service), _db(openReadOnly(service)), _reads(service.database().openReads().claim()),
      _wal(QString::fromStdString(_db->execAndGet("PRAGMA journal_mode").getString()).toLower() == QLatin1String("wal")),
      _sessions(*_db, &service.auth().sessionChanges()), _rows(*_db, service.tables(), RowStore::ReadOnly{}),
      _rest(_rows, service.tables(), service.procedures(), service.auth(), service.options(), service.options().readBudgetMs),
      _accounts(*_db, service.options().youngAccountSecs) {
    // A session ended or begun a moment ago shows only outside a kept snapshot (whose mark, of an
    // earlier moment, stays until it ends).
    _sessions.beforeReading([this] { endKeptTransaction(); });
}

BackendReader::~BackendReader() { endSnapshot(); }

std::optional<HttpResponse> BackendReader::serve(const HttpRequest &request, std::chrono::steady_clock::duration limit, bool *gaveUp,
                                                 Snapshot snapshot) {
    if (!_wal || (request.method != "GET" && request.method != "HEAD") || !request.body.isEmpty()) return std::nullopt;
    static const QLatin1String prefix("/rest/v1/");
    if (!request.path.startsWith(prefix)) return std::nullopt;
    const QString subPath = request.path.mid(prefix.size() - 1);
    const QString name = subPath.mid(1);
    if (name.isEmpty() || name.contains('/')) return std::nullopt;
    const TableSpec *table = _service.tables().find(name);
    if (!table) return std::nullopt;
    // Its head was checked on this thread a moment ago: the tokens are looked at again only
    // when that may no longer hold (about a tenth of a read's time went to looking at them twice).
    const Caller *checked = _service.checkedCallerOf(request);
    // The sessions are never read in a kept snapshot: a session ended a moment ago would hold.
    if (snapshot == Snapshot::EndWithRead || !checked || !keptSnapshotCurrent()) endSnapshot();
    std::optional<Caller> callerFound;
    {
        std::optional<OpenReads::Slot::Read> reading;
        if (!_kept.read) reading.emplace(_reads);
        auto callerOr = checked ? std::variant<Caller, HttpResponse>(*checked) : _service.callerOf(request, &_sessions);
        if (const auto *refusal = std::get_if<HttpResponse>(&callerOr)) return *refusal;
        callerFound = std::move(std::get<Caller>(callerOr));
        // A rule in C++ alone may ask anything of the store: the service thread runs it. A rule
        // that SQL holds is read here, as any other.
        if (table->read == ReadRule::Custom && !table->readScope && !callerFound->isService()) return std::nullopt;
        if (!_rows.readable(*table)) return std::nullopt;
        for (const QString &other : table->readScopeTables) {
            const TableSpec *read = _service.tables().find(other);
            if (!read || !_rows.readable(*read)) return std::nullopt;
        }
    }
    const Caller &caller = *callerFound;
    const auto givesUpAt = std::chrono::steady_clock::now() + limit;
    for (int run = 1;; ++run) {
        if (snapshot == Snapshot::KeepForNext && !_kept.read) keepSnapshot();
        std::optional<OpenReads::Slot::Read> own;
        if (!_kept.read) own.emplace(_reads);
        const OpenReads::Slot::Read &reading = _kept.read ? *_kept.read : *own;
        bool endedForTheLog = false;
        bool timedOut = false;
        HttpResponse response;
        try {
            const QueryStop ended([&reading] { return reading.ended(); });
            std::optional<QueryStop> outOfTime;
            if (gaveUp) outOfTime.emplace([givesUpAt] { return std::chrono::steady_clock::now() >= givesUpAt; });
            response = _rest.handle(request, subPath, caller);
            endedForTheLog = ended.stopped() && response.status == 500;
            timedOut = outOfTime && outOfTime->stopped() && response.status == 500;
        } catch (...) {
            endSnapshot();
            throw;
        }
        endReads();
        if (timedOut) {
            endSnapshot();
            *gaveUp = true;
            return std::nullopt;
        }
        if (!endedForTheLog) return response;
        const qint64 begunBeforeItsEnd = reading.begunBeforeItsEnd();
        endSnapshot();
        // Begun a moment before the log needed it gone: a short read whose thread a busy machine
        // left waiting past the log's grace. It runs once more on a fresh snapshot, so that a
        // user's short read never fails for the long reads that filled the log; a long one is
        // told to come again.
        if (run == 1 && begunBeforeItsEnd < kEndedYoungUs) continue;
        return logMustRestart();
    }
}

bool BackendReader::keptSnapshotCurrent() const {
    return _kept.open && !_kept.read->ended() && _service.database().openReads().commits() == _kept.commits;
}

void BackendReader::keepSnapshot() {
    // Counted before the snapshot is taken (by the first statement after BEGIN): it holds at
    // least these commits, and a later one shows in the count.
    _kept.commits = _service.database().openReads().commits();
    _kept.read.emplace(_reads);
    _db->exec("BEGIN");
    _kept.open = true;
}

void BackendReader::endSnapshot() {
    endKeptTransaction();
    _kept.read.reset();
}

void BackendReader::endKeptTransaction() {
    if (!_kept.open) return;
    _kept.open = false;
    endReads();
    // A statement stopped inside the transaction may have rolled it back already.
    sqlite3 *handle = _db->getHandle();
    if (sqlite3_get_autocommit(handle) || sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ||
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK)
        return;
    // Left open, the transaction would keep its snapshot until the reader closes: every read
    // after would answer from it, blind to the writes since, and the log could never start again
    // past it. Closing the connection ends it.
    reopen();
}

void BackendReader::reopen() {
    _sessions.forgetStatement();
    _rows.forgetStatements();
    _accounts.forgetStatements();
    // Closing with a statement still prepared would fail, and leave the old connection open.
    if (sqlite3_next_stmt(_db->getHandle(), nullptr))
        throw SQLite::Exception("a statement of the reader's connection is still prepared", SQLITE_BUSY);
    *_db = std::move(*openReadOnly(_service));
}

void BackendReader::endReads() {
    // A statement left stepping keeps its snapshot of the database, and the log cannot be
    // copied back past a snapshot still held: every read ends with its request.
    for (sqlite3_stmt *statement = sqlite3_next_stmt(_db->getHandle(), nullptr); statement;
         statement = sqlite3_next_stmt(_db->getHandle(), statement))
        if (sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
}

std::optional<HttpResponse> BackendReader::refusalBeforeBody(const HttpRequest &head, qint64 bodyLength,
                                                             std::shared_ptr<const CheckedCaller> *checked) {
    std::optional<OpenReads::Slot::Read> reading;
    if (!_kept.read) reading.emplace(_reads);
    return _service.refusalBeforeBody(head, bodyLength, &_sessions, checked);
}

std::optional<Caller> BackendReader::callerOf(const HttpRequest &head) {
    std::optional<OpenReads::Slot::Read> reading;
    if (!_kept.read) reading.emplace(_reads);
    auto caller = _service.callerOf(head, &_sessions);
    if (auto *found = std::get_if<Caller>(&caller)) return std::move(*found);
    return std::nullopt;
}

}  // namespace tl::backend
