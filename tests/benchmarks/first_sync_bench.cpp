// A new device's first sync of a big account against `tolvane-backend` on loopback: 100,000 rows
// over the synced orchard, photo and schedule tables and 2,000 conversations of a few KB each.
// Each run starts from an empty app-data folder and runs both pulls at once, as a sign-in on a
// new device does (the chat sessions first in the queue, the generic tables as their screens ask).
//   FirstSyncConversationList: until the conversation list can be shown: the store's listing
//     (what the list model reads when the pull tells it sessions arrived) holds the first page
//     of pulled sessions, newest first, with their titles.
//   FirstSyncEverything: until both pulls have ended and every row and transcript is stored.
// The peer imports the same rows with the sqlite3 C API, in one transaction with prepared
// statements: the floor for writing the data, without the network and transcript files.
// FirstSyncTranscripts sets the share of the transcript files apart: the conversations' texts
// written as the pull installs them (one file each, several at once), beside the same texts
// written into one store (one table, one transaction).
// TOLVANE_BENCH_SMALL makes the account a tenth of that.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>

#include <sqlite3.h>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/data/session_body_codec.h"
#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/local_database.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "support/test_paths.h"
#include "types/message.h"
#include "utils/file_tools_sandbox.h"
#include "utils/wait_for_task.h"
#include "support/unity_id.h"

namespace tl::TL_UNITY_ID {
namespace {

/// 1, or 10 for the small account.
int accountDivisor() { return qEnvironmentVariableIsSet("TOLVANE_BENCH_SMALL") ? 10 : 1; }
// Read once, during static initialization, while the row counts call accountDivisor() again each
// time, so the variable must not change during a run. The small account's 200 conversations still
// exceed kFirstListPage; a divisor above 20 would leave fewer than 100, and firstSync() would
// throw because the list never got ready.
const int kConversations = 2000 / accountDivisor();
/// How many of the pulled sessions the list must hold to count as usable: a screenful and more.
constexpr int kFirstListPage = 100;

/// Rows per generic table: a heavy orchard user's account, 100,000 rows in all.
const std::vector<std::pair<const char *, int>> &seededTables() {
    // The counts add up to 100,000, and firstSync() checks the pulled total against that literal,
    // so a changed count needs another to balance it. Each is a multiple of 10, which keeps the
    // sum exact when every count is divided on its own for the small account.
    static const std::vector<std::pair<const char *, int>> tables = {
        {"orchard_trees", 5000},
        {"orchard_care_logs", 40000},
        {"g_photos", 15000},
        {"orchard_manual_care_tasks", 8000},
        {"orchard_care_schedule_completions", 15000},
        {"g_user_schedules", 2000},
        {"g_user_schedule_completions", 10000},
        {"orchard_pest_reports", 3000},
        {"cooking_recipes", 2000},
    };
    return tables;
}

// Offsets count from one fixed instant in UTC, so the seeded times are the same in every run. A
// negative offset falls before it, as the trees' plant dates do.
std::string benchIso(qint64 secondsAfter) {
    return QDateTime::fromSecsSinceEpoch(1767225600 + secondsAfter, Qt::UTC).toString(Qt::ISODate).toStdString();
}

/// One row of a seeded table, with the columns its screens fill in.
Json seededRow(const std::string &table, int i) {
    // Spreads the rows evenly over the trees: care log 5003 belongs to tree-3, and at full size
    // the 40,000 logs give each of the 5,000 trees eight.
    const std::string tree = "tree-" + std::to_string(i % 5000);
    // Only the first eight characters of the table name go into the id, so row 12 of
    // orchard_care_logs and of orchard_pest_reports are both "orchard_-12". An id is unique within
    // its table, not across tables, which is why the peer's primary key includes the table.
    Json row{{"id", table.substr(0, 8) + "-" + std::to_string(i)}, {"created_at", benchIso(i)}, {"updated_at", benchIso(i + 60)}};
    if (table == "orchard_trees") {
        // Replaces the generic id so that it has the form the other tables put into tree_id.
        row["id"] = "tree-" + std::to_string(i);
        row.update(Json{{"name", "Tree " + std::to_string(i)}, {"species_id", "species-" + std::to_string(i % 40)},
                        {"cultivar_name", "Cultivar " + std::to_string(i % 90)}, {"plant_date", benchIso(-i * 3600)},
                        {"node_count", i % 30}, {"height_cm", 40.5 + i % 100}, {"trunk_diameter_mm", 12.0 + i % 20},
                        {"watering_interval_hours", 48}, {"pot_metadata", Json{{"shape", "round"}, {"diameter_cm", 24}}},
                        {"description", "A tree grown from a cutting, moved to a bigger pot in spring."},
                        {"location_name", "South balcony"}, {"location_lat", 31.2}, {"location_lon", 121.5}});
    } else if (table == "orchard_care_logs") {
        // The action cycles with the remainder: row 3 is a watering, row 4 a feeding, row 5 a
        // pruning.
        row.update(Json{{"tree_id", tree}, {"action_type", i % 3 == 0 ? "watering" : i % 3 == 1 ? "feeding" : "pruning"},
                        {"performed_at", benchIso(i * 7)}, {"notes", "Watered until it ran out of the bottom, leaves look fine."},
                        {"metrics", Json{{"ml", 250 + i % 200}, {"ph", 6.5}}}});
    } else if (table == "g_photos") {
        // The hash is one letter from a to f repeated 64 times, so it has a fixed length but just
        // six distinct values: photos 0 and 6 share one.
        row.update(Json{{"tree_id", tree}, {"owner_type", "tree"}, {"owner_id", tree},
                        {"storage_path", "u/photos/" + std::to_string(i) + ".jpg"},
                        {"thumbnail_url", "https://example.test/t/" + std::to_string(i) + ".jpg"},
                        {"captured_at", benchIso(i * 11)}, {"content_hash", std::string(64, char('a' + i % 6))}});
    } else if (table == "orchard_manual_care_tasks") {
        // The day stays a single digit because the text already ends in its leading zero: row 8
        // gives 2026-04-09, and row 9 starts over at 2026-04-01.
        row.update(Json{{"tree_id", tree}, {"title", "Repot before the rains"}, {"due_date", "2026-04-0" + std::to_string(1 + i % 9)},
                        {"repeat_every_days", 14}, {"source", "manual"}});
    } else if (table == "orchard_care_schedule_completions" || table == "g_user_schedule_completions") {
        // source_id repeats every 700 rows, so the occurrence key tells the completions of one
        // task apart: rows 0 and 700 are both task-0, with the keys 2026-0 and 2026-700.
        row.update(Json{{"source_id", "task-" + std::to_string(i % 700)}, {"occurrence_key", "2026-" + std::to_string(i)},
                        {"completed_at", benchIso(i * 5)}});
        if (table == "orchard_care_schedule_completions") row.update(Json{{"tree_id", tree}, {"task_source", "recipe"}});
        else row.update(Json{{"persona", "gardener"}, {"associated_id", tree}});
    } else if (table == "g_user_schedules") {
        row.update(Json{{"persona", "gardener"}, {"title", "Check for aphids"}, {"due_date", benchIso(i * 86400)},
                        {"repeat_every_days", 7}, {"associated_id", tree}});
    } else if (table == "orchard_pest_reports") {
        row.update(Json{{"tree_id", tree}, {"pest_id", "pest-" + std::to_string(i % 25)}, {"notes", "White spots under the leaves."}});
    } else {
        // This branch takes every name not matched above, so a table added to seededTables() gets
        // the recipe columns unless it is given a branch of its own.
        row.update(Json{{"title", "Recipe " + std::to_string(i)},
                        {"entity_json", Json{{"steps", Json::array({"Wash", "Chop", "Simmer for 20 minutes", "Serve"})},
                                             {"minutes", 35}, {"difficulty", "easy"}}}});
    }
    return row;
}

/// A conversation as the store writes it: prompts, tool calls, results and answers, linked.
QString conversationText(int n) {
    QString text;
    // The uuid of the message before, empty for the first one; it is what chains the lines
    // together.
    std::optional<QString> tail;
    for (int i = 0; i < 8; ++i) {
        std::shared_ptr<Message> m;
        if (i % 2 == 0) {
            m = std::make_shared<UserMessage>(QStringLiteral("Conversation %1, question %2: why do the leaves of my tree turn "
                                                             "yellow at the edges after I water it in the evening?")
                                                  .arg(n)
                                                  .arg(i));
        } else {
            m = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{
                QStringLiteral("Yellow edges after evening watering usually mean the roots sit wet overnight. Water in the "
                               "morning, let the top two centimetres dry out, and check that the pot drains freely. "
                               "If the yellowing spreads, look under the leaves for mites. (answer %1)")
                    .arg(i)}});
        }
        // Must be set before toJson(), or the link to the previous message would be absent from
        // the line.
        m->parentUuid = tail;
        Json j = m->toJson();
        if (!tail) j["parent_uuid"] = nullptr;
        // Each message becomes one line, because dump() without an indent escapes line breaks
        // inside strings. Eight messages make the eight lines that the seeded line_count states.
        text += QString::fromStdString(j.dump()) + u'\n';
        tail = m->uuid;
    }
    return text;
}

/// The backend with the seeded account, started once for all runs; the seeded rows are kept
/// for the peer.
struct SeededAccount {
    // Declared before the backend so that it is destroyed after it: members go in reverse order,
    // and the backend keeps its data in this folder.
    QTemporaryDir dir;
    std::unique_ptr<EmbeddedBackend> backend;
    BackendConfig config;
    QString email = QStringLiteral("first-sync@example.test");
    QString userId;
    std::vector<std::pair<std::string, std::vector<Json>>> tables;
    // Kept as uploaded, with the encoded body, so the peer has to decode each conversation before
    // it can store the text.
    std::vector<Json> sessions;

    static SeededAccount &instance() {
        // Built on the first call, whichever benchmark makes it, and shared afterwards. The
        // callers ask for it ahead of their timing loops, so starting the backend and seeding stay
        // out of the figures.
        static SeededAccount account;
        return account;
    }

private:
    SeededAccount() {
        backend = std::make_unique<EmbeddedBackend>(test::backendExe(), dir.filePath(QStringLiteral("backend")));
        config = waitForTask(backend->start());
        BackendClient client(config, QString());
        waitForTask(client.signUp(email, QStringLiteral("pw-first-sync")));
        // Valid once the sign-up has completed, hence the order. The same id later names the new
        // device's database and fills the peer's user_id column.
        userId = *client.currentUserId();
        constexpr int perRequest = 1000;
        for (const auto &[name, fullCount] : seededTables()) {
            const int count = fullCount / accountDivisor();
            std::vector<Json> rows;
            for (int i = 0; i < count; ++i) rows.push_back(seededRow(name, i));
            for (int from = 0; from < count; from += perRequest) {
                // The end is capped at the row count, so a last, shorter batch stays in range:
                // 40,000 care logs take 40 requests, while the small account's 200 recipes fit
                // into one.
                const Json batch(std::vector<Json>(rows.begin() + from, rows.begin() + std::min(count, from + perRequest)));
                waitForTask(client.from(QString::fromLatin1(name)).insert(batch).execute());
            }
            // Moved only after the last batch, since the batches are copied out of rows.
            tables.emplace_back(name, std::move(rows));
        }
        for (int n = 0; n < kConversations; ++n) {
            const QString text = conversationText(n);
            // Ids are drawn afresh in each process, so they differ between runs while titles and
            // times repeat. The title must not be empty: the listing check in
            // NewDevice::firstSync() refuses an untitled first entry. The modification times lie a
            // minute apart, so the conversation with the highest number is the newest.
            sessions.push_back(Json{{"session_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                                    {"device_id", "other-device"},
                                    {"title", "Yellow leaves " + std::to_string(n)},
                                    {"body_gz", encodeSessionBody(text).toStdString()},
                                    {"line_count", 8},
                                    {"byte_size", text.toUtf8().size()},
                                    {"mtime", benchIso(n * 60)},
                                    {"deleted", false}});
        }
        // Session rows travel 200 to a request, as each carries a whole encoded conversation:
        // 2,000 make ten requests.
        for (size_t from = 0; from < sessions.size(); from += 200) {
            const Json batch(std::vector<Json>(sessions.begin() + from, sessions.begin() + std::min(sessions.size(), from + 200)));
            waitForTask(client.from(QStringLiteral("cc_chat_sessions")).insert(batch).execute());
        }
    }
};

QStringList allFeatures() {
    return {QStringLiteral("pest_control"), QStringLiteral("plant_care"), QStringLiteral("plant_library"),
            QStringLiteral("cooking_recipes"), QStringLiteral("general_episodes"), QStringLiteral("schedules")};
}

/// One new device signing in: an empty app-data folder, its own client, database, store and
/// sync services.
struct NewDevice {
    // The folder and the client come first among the members, so they are destroyed last, after
    // the database and the services that use them.
    QTemporaryDir root;
    BackendClient client;
    std::unique_ptr<LocalDatabase> db;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> sessions;
    std::unique_ptr<GenericSyncService> generic;

    explicit NewDevice(SeededAccount &account) : client(account.config, QString()) {
        // A process-wide setting that must precede localDbPath() below, since the database path is
        // derived from it. Because it is shared, two devices cannot be alive at the same time.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        waitForTask(client.signInWithPassword(account.email, QStringLiteral("pw-first-sync")));
        const QString uid = account.userId;
        db = LocalDatabase::atPath(FileToolsSandbox::localDbPath(uid), uid);
        InstallationIdAccess installation;
        // A fixed id that differs from the "other-device" on the seeded sessions, so the pulled
        // conversations belong to a different device than this one.
        installation.platformId = []() -> std::optional<QString> { return QStringLiteral("new-device"); };
        // The metadata cache and both services receive the database as a raw pointer, and the
        // session service the store as well; the device keeps ownership of them.
        store = std::make_unique<SessionStore>(std::make_shared<LocalDatabaseSessionMetadataCache>(db.get(), uid), uid, installation);
        sessions = std::make_unique<SessionSyncService>(db.get(), store.get(),
                                                        std::make_shared<SupabaseSessionRemoteDataSource>(client), uid);
        generic = std::make_unique<GenericSyncService>(
            uid, db.get(), &client, GenericSyncService::allTables(), [] { return true; }, [] { return allFeatures(); });
    }
    ~NewDevice() {
        // Users go before what they point to: the two services first, then the store, then the
        // database. The app-data root is changed once nothing here has files open under it, and
        // the temporary folder is removed after this body.
        sessions.reset();
        generic.reset();
        store.reset();
        db.reset();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    /// When each pull ended, in seconds from the start: which of them bounds the whole.
    double sessionsEnded = -1;
    // Stays at -1 until the wrapper around the pull writes it, so it is meaningful only after
    // firstSync() has returned.
    double tablesEnded = -1;

    /// Both pulls at once; the seconds until the list was usable and until both ended. Throws
    /// when a pull fails or leaves rows out.
    std::pair<double, double> firstSync() {
        QElapsedTimer timer;
        double listReady = -1;
        // True while a listing is in flight. It keeps listings from overlapping, and it tells the
        // end of this method that a coroutine still holds pointers to these locals.
        bool listing = false;
        // What the list model does when sessions arrive: read the store's listing again.
        QObject::connect(sessions.get(), &SessionSyncService::sessionsPulled, sessions.get(), [&](const QStringList &) {
            // A signal that arrives during a listing is dropped rather than queued; a later batch
            // triggers the next attempt. Once the list has been ready, further signals cost
            // nothing, so the rest of the sync is not slowed by listings.
            if (listReady >= 0 || listing) return;
            listing = true;
            // The coroutine takes what it needs as parameters, which are copied into its frame.
            // Captures would live in the temporary closure, which is gone when the statement ends,
            // while the coroutine may still be suspended.
            [](NewDevice *self, QElapsedTimer *timer, double *ready, bool *busy) -> QCoro::Task<void> {
                auto list = self->store->listSessions();
                const std::vector<LogOption> entries = co_await std::move(list);
                *busy = false;
                // A listing with fewer than 100 entries leaves the time unset, and the next signal
                // tries again. The clock is read after the listing has come back, so the cost of
                // reading it is part of the figure.
                if (*ready < 0 && int(entries.size()) >= kFirstListPage && !entries.front().title.isEmpty())
                    *ready = double(timer->nsecsElapsed()) / 1e9;
            }(this, &timer, &listReady, &listing);
        });
        // Sign-in and opening the database lie before the clock, and the signal is connected
        // before either pull starts, so no arriving batch is missed.
        timer.start();
        // Wraps a pull of either type and passes its result through, noting the time at which that
        // pull itself ended, whichever of the two is awaited first.
        auto ended = [](auto pull, QElapsedTimer *timer, double *at) -> decltype(pull) {
            auto result = co_await std::move(pull);
            *at = double(timer->nsecsElapsed()) / 1e9;
            co_return result;
        };
        // Both tasks are created before the first co_await. QCoro tasks run at once up to their
        // first suspension, so the session pull gets its start first and the two then overlap;
        // awaiting one before creating the other would run them in sequence.
        auto both = [](NewDevice *self, auto ended, QElapsedTimer *timer) -> QCoro::Task<std::pair<SessionPullResult, GenericPullResult>> {
            auto sessionPull = ended(self->sessions->pull(), timer, &self->sessionsEnded);
            auto genericPull = ended(self->generic->pull(), timer, &self->tablesEnded);
            SessionPullResult s = co_await std::move(sessionPull);
            GenericPullResult g = co_await std::move(genericPull);
            co_return std::pair{s, g};
        }(this, ended, &timer);
        const auto [sessionResult, genericResult] = waitForTask(std::move(both));
        // Taken before the loop below waits for a listing still in flight, so that wait does not
        // count.
        const double everything = double(timer.nsecsElapsed()) / 1e9;
        while (listing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // A fast but incomplete sync must not pass as a figure: each conversation has to be
        // applied, and below, the generic tables must reach exactly 100,000 rows, or 10,000 for
        // the small account.
        if (!sessionResult.ok || sessionResult.applied != kConversations)
            throw std::runtime_error("the session pull applied " + std::to_string(sessionResult.applied));
        if (genericResult.error || genericResult.total() != 100000 / accountDivisor())
            throw std::runtime_error("the generic pull: " + genericResult.toString().toStdString());
        if (listReady < 0) throw std::runtime_error("the conversation list never held the pulled sessions");
        return {listReady, everything};
    }
};

// Both benchmarks perform the same complete sync; list only selects which of the two times is
// reported. The list variant therefore also fails when the generic pull does.
void firstSync(benchmark::State &state, bool list) {
    SeededAccount &account = SeededAccount::instance();
    double sessionsEnded = 0, tablesEnded = 0;
    for (auto _ : state) {
        try {
            // Made and destroyed within the iteration, so each one starts with an empty folder.
            // Its setup and teardown are not counted, because the reported time is set by hand, in
            // seconds.
            NewDevice device(account);
            const auto [listReady, everything] = device.firstSync();
            state.SetIterationTime(list ? listReady : everything);
            sessionsEnded += device.sessionsEnded;
            tablesEnded += device.tablesEnded;
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    // When the conversations and when the tables were in, averaged over the iterations: which
    // of the two pulls bounds the whole.
    if (!list) {
        // kAvgIterations divides the sum by the iterations: 2.0, 2.2 and 2.4 seconds add up to 6.6
        // and are shown as 2.2.
        state.counters["sessions_s"] = benchmark::Counter(sessionsEnded, benchmark::Counter::kAvgIterations);
        state.counters["tables_s"] = benchmark::Counter(tablesEnded, benchmark::Counter::kAvgIterations);
    }
}

void BM_FirstSyncConversationList(benchmark::State &state) { firstSync(state, true); }
void BM_FirstSyncEverything(benchmark::State &state) { firstSync(state, false); }

/// The peer: the same rows into tables of the same shape, one transaction, prepared statements.
double sqliteImport(const SeededAccount &account, bool sessionsOnly) {
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    sqlite3_open(dir.filePath(QStringLiteral("peer.db")).toUtf8().constData(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE rows (table_key TEXT NOT NULL, id TEXT NOT NULL, user_id TEXT NOT NULL, entity_json TEXT NOT NULL,"
                 " user_seq INTEGER, created_at INTEGER NOT NULL, deleted_at INTEGER, PRIMARY KEY (table_key, id));"
                 "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, title TEXT, body TEXT NOT NULL, line_count INTEGER,"
                 " mtime INTEGER NOT NULL)",
                 nullptr, nullptr, nullptr);
    QElapsedTimer timer;
    timer.start();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *row = nullptr;
    // Six values are bound and deleted_at is a literal NULL. The statement is prepared even for a
    // sessions-only import, where it is finalized unused.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO rows VALUES (?, ?, ?, ?, ?, ?, NULL)", -1, &row, nullptr);
    if (!sessionsOnly) {
        // Runs on across the tables, starting at 1, and also sets created_at one second apart.
        qint64 seq = 0;
        for (const auto &[table, rows] : account.tables) {
            for (const Json &r : rows) {
                const std::string id = r["id"].get<std::string>();
                // Serializing the row happens inside the timed part, so the peer's figure includes
                // it.
                const std::string json = r.dump();
                sqlite3_bind_text(row, 1, table.c_str(), int(table.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(row, 2, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
                // SQLITE_TRANSIENT makes SQLite copy the text at once, which is necessary here:
                // the temporary from toUtf8() is gone when this statement ends.
                sqlite3_bind_text(row, 3, account.userId.toUtf8().constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(row, 4, json.c_str(), int(json.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(row, 5, ++seq);
                sqlite3_bind_int64(row, 6, 1767225600 + seq);
                sqlite3_step(row);
                // A stepped statement must be reset before it can be bound again for the next row.
                sqlite3_reset(row);
            }
        }
    }
    sqlite3_stmt *session = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO sessions VALUES (?, ?, ?, ?, ?)", -1, &session, nullptr);
    qint64 n = 0;
    for (const Json &s : account.sessions) {
        const std::string id = s["session_id"].get<std::string>();
        const std::string title = s["title"].get<std::string>();
        // Decoding is inside the timed part too, so the peer starts from the same encoded bodies
        // that were uploaded.
        const std::string body = decodeSessionBody(s["body_gz"]).toStdString();
        sqlite3_bind_text(session, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(session, 2, title.c_str(), int(title.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(session, 3, body.c_str(), int(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(session, 4, 8);
        sqlite3_bind_int64(session, 5, 1767225600 + ++n);
        sqlite3_step(session);
        sqlite3_reset(session);
    }
    // Both statements must be finalized before sqlite3_close(), which refuses to close a
    // connection that still has some.
    sqlite3_finalize(row);
    sqlite3_finalize(session);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The clock covers the commit but not the close, where SQLite may still copy the write-ahead
    // log into the database file.
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    sqlite3_close(db);
    return seconds;
}

void peerImport(benchmark::State &state, bool sessionsOnly) {
    const SeededAccount &account = SeededAccount::instance();
    // The import measures itself, so creating the file and its tables is left out of the reported
    // time.
    for (auto _ : state) state.SetIterationTime(sqliteImport(account, sessionsOnly));
}
void BM_FirstSyncConversationListPeer(benchmark::State &state) { peerImport(state, true); }
void BM_FirstSyncEverythingPeer(benchmark::State &state) { peerImport(state, false); }

/// The conversations' texts as the pull installs them, each written whole into its own file,
/// and all flushed to the disk at the end.
void BM_FirstSyncTranscriptFiles(benchmark::State &state) {
    std::vector<QByteArray> texts;
    for (int n = 0; n < kConversations; ++n) texts.push_back(conversationText(n).toUtf8());
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    for (auto _ : state) {
        QTemporaryDir root;
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // Points into texts, which must not change while the files are written. Each path has a
        // fresh uuid, so no two parallel writes share a file.
        std::vector<std::pair<QString, const QByteArray *>> files;
        for (const QByteArray &text : texts)
            files.emplace_back(SessionPaths::sessionFile(QStringLiteral("u1"), kDefaultSandboxProject,
                                                         QUuid::createUuid().toString(QUuid::WithoutBraces)),
                               &text);
        QElapsedTimer timer;
        timer.start();
        QStringList written;
        for (const auto &f : files) written << f.first;
        // Spreads the writes over the global thread pool and returns when the last one is done.
        // That makes capturing mtime by reference sound and means every file exists before the
        // flush below.
        QtConcurrent::blockingMap(files, [&mtime](const std::pair<QString, const QByteArray *> &f) {
            writeWholeFile(f.first, *f.second, mtime, FileFlush::later);
        });
        // The writes above were told to leave flushing for later; doing it here, inside the timed
        // part, sets the files beside a store whose commit is timed as well.
        syncFilesToDisk(written);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
}

/// The same texts into one store: one table, one transaction, one prepared statement.
void BM_FirstSyncTranscriptsOneStore(benchmark::State &state) {
    std::vector<std::string> texts;
    for (int n = 0; n < kConversations; ++n) texts.push_back(conversationText(n).toStdString());
    for (auto _ : state) {
        QTemporaryDir dir;
        sqlite3 *db = nullptr;
        sqlite3_open(dir.filePath(QStringLiteral("store.db")).toUtf8().constData(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (session_id TEXT PRIMARY KEY, body TEXT NOT NULL)", nullptr,
                     nullptr, nullptr);
        QElapsedTimer timer;
        timer.start();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
        for (const std::string &text : texts) {
            const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            sqlite3_bind_text(insert, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            // SQLITE_STATIC spares a copy: the texts outlive the statement and do not change. The
            // id above is local to the loop body and is therefore copied.
            sqlite3_bind_text(insert, 2, text.c_str(), int(text.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        sqlite3_close(db);
    }
}

// UseManualTime makes the library take the seconds given to SetIterationTime() as the figure;
// without it, the setup inside each iteration would count. The name before the slash is shared
// with the peer, which puts the two side by side.
BENCHMARK(BM_FirstSyncConversationList)->Name("FirstSyncConversationList/tolvane")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncConversationListPeer)->Name("FirstSyncConversationList/peer:sqlite3")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncEverything)->Name("FirstSyncEverything/tolvane")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncEverythingPeer)->Name("FirstSyncEverything/peer:sqlite3")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncTranscriptFiles)->Name("FirstSyncTranscripts/tolvane")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncTranscriptsOneStore)->Name("FirstSyncTranscripts/peer:one-store")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tl::TL_UNITY_ID
