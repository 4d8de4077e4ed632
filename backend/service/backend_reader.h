#pragma once
// Answers, on a thread of the readers (ReadQueue), the requests that only read rows under rules
// SQL holds: GET and HEAD on a table of "/rest/v1"; a server loop's own one checks tokens and
// accounts. It reads through a read-only connection of its own, and each read starts after every
// write answered before it has committed, so that it sees them. Everything else is the service
// thread's to answer.
#include <chrono>
#include <memory>
#include <optional>

#include "scheduler/http_types.h"
#include "scheduler/request_owner.h"
#include "service/auth_service.h"
#include "service/rest_service.h"
#include "store/backend_database.h"
#include "store/row_store.h"

namespace SQLite {
class Database;
}

namespace tl::backend {

class BackendService;

class BackendReader {
public:
    /// Opens the reader's connection; it is then used by one thread at a time.
    explicit BackendReader(BackendService &service);
    ~BackendReader();

    /// The answer, or none when the request is the service thread's to answer.
    std::optional<HttpResponse> serve(const HttpRequest &request) { return serve(request, {}, nullptr); }
    /// Whether a read answered leaves its snapshot of the database to the next one (see serve).
    enum class Snapshot { EndWithRead, KeepForNext };
    /// The same, except that a read still running after `limit` stops there and gives no answer,
    /// with `gaveUp` set: it is run again from its start by whoever may take longer. With
    /// `KeepForNext`, the reads served one after another share one snapshot while no write has
    /// committed since it was taken and the log has not asked for it, so that each read still sees
    /// every write answered before it: a read that begins and ends its own takes SQLite's lock of
    /// the file's shared memory, which every connection of the process takes, twice. The caller
    /// ends it (endSnapshot) once the reads that came together have been served.
    std::optional<HttpResponse> serve(const HttpRequest &request, std::chrono::steady_clock::duration limit, bool *gaveUp,
                                      Snapshot snapshot = Snapshot::EndWithRead);
    /// Ends the snapshot a read left (KeepForNext); nothing when there is none.
    void endSnapshot();
    /// The service's refusal of a request on its head, checking tokens through this reader.
    std::optional<HttpResponse> refusalBeforeBody(const HttpRequest &head, qint64 bodyLength,
                                                  std::shared_ptr<const CheckedCaller> *checked = nullptr);
    /// Who the request's token shows its caller to be, checked through this reader (see
    /// BackendService::callerOf); none when its token does not hold.
    std::optional<Caller> callerOf(const HttpRequest &head);
    /// The reader's connection, for the other look-ups of its thread; the caller ends a kept
    /// snapshot first (endSnapshot).
    SQLite::Database &db() { return *_db; }
    /// Its sessions and rows, for a thread that asks the rules of rows itself (the realtime hub).
    SessionCheck &sessions() { return _sessions; }
    RowStore &rows() { return _rows; }
    /// Who sign-ins and refreshes name, looked up through this reader.
    AccountLookup &accounts() { return _accounts; }

private:
    /// A read ended for the log that began less than this before the log needed it gone runs
    /// once more (microseconds; see serve).
    static constexpr qint64 kEndedYoungUs = 250'000;
    /// Resets every statement of the connection still in a read.
    void endReads();
    /// Whether the snapshot left by the read before may serve the next one.
    bool keptSnapshotCurrent() const;
    /// Opens the transaction that keeps the snapshot its first statement takes.
    void keepSnapshot();
    /// Ends the kept snapshot's transaction, leaving its mark until endSnapshot.
    void endKeptTransaction();
    /// Closes the connection and opens it again, its statements forgotten.
    void reopen();

    BackendService &_service;
    std::unique_ptr<SQLite::Database> _db;
    /// Where this connection's reads are marked while they hold the log.
    OpenReads::Slot _reads;
    /// Whether the database is in WAL mode, where readers never wait for the writer; otherwise
    /// every request goes to the service thread.
    bool _wal = false;
    SessionCheck _sessions;
    RowStore _rows;
    RestService _rest;
    AccountLookup _accounts;
    /// The snapshot kept for the next read (KeepForNext): its mark among the open reads (none:
    /// no snapshot is kept), whether its transaction is open, and the writer's commits before it
    /// was taken.
    struct KeptSnapshot {
        std::optional<OpenReads::Slot::Read> read;
        bool open = false;
        quint64 commits = 0;
    } _kept;
};

}  // namespace tl::backend
