// The database's log starting again under writes when the disk is slow to sync: a write never
// waits for the checkpointer's syncs, and the log still starts again once they are quick.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BlockingClient;

/// The default file system of SQLite with every sync made `delayMs` slower: a disk busy with
/// other work. Installed as the default for the connections opened while it is.
class SlowSyncFiles {
public:
    static inline std::atomic<int> delayMs{0};
    static inline std::atomic<int> slowSyncs{0};
    static inline std::atomic<int> slowLimit{-1};  // how many syncs are made slow; -1: all
    static inline std::atomic<bool> realSyncs{true};  // false: a sync is its delay alone
    // The database file (not its log): bytes written to it, in all and since its last sync, and
    // how many its last sync had to write.
    static inline std::atomic<qint64> databaseWritten{0};
    static inline std::atomic<qint64> databaseUnsynced{0};
    static inline std::atomic<qint64> lastDatabaseSync{-1};  // -1: none yet
    static inline std::atomic<int> logTruncations{0};  // of the tables' log (backend.db-wal)

    static void countDatabaseFileAfresh() {
        databaseWritten = 0;
        databaseUnsynced = 0;
        lastDatabaseSync = -1;
    }

    static void install() {
        static bool made = false;
        if (!made) {
            real = sqlite3_vfs_find(nullptr);
            vfs = *real;
            vfs.pNext = nullptr;
            vfs.zName = "tl-slow-sync";
            vfs.szOsFile = int(sizeof(File)) + real->szOsFile;
            vfs.xOpen = &open;
            made = true;
        }
        sqlite3_vfs_register(&vfs, 1);
    }
    static void uninstall() { sqlite3_vfs_unregister(&vfs); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file *real;
        bool database;  // the database file itself
        bool tablesLog;  // the log of the tables' database file
    };
    static sqlite3_file *of(sqlite3_file *file) { return reinterpret_cast<File *>(file)->real; }

    static int open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
        auto *f = reinterpret_cast<File *>(file);
        f->base.pMethods = nullptr;
        f->real = reinterpret_cast<sqlite3_file *>(f + 1);
        f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        f->tablesLog = (flags & SQLITE_OPEN_WAL) != 0 && name && QByteArray(name).endsWith("backend.db-wal");
        const int rc = real->xOpen(real, name, f->real, flags, outFlags);
        if (f->real->pMethods) {
            methods.iVersion = std::min(3, f->real->pMethods->iVersion);
            f->base.pMethods = &methods;
        }
        return rc;
    }
    static int close(sqlite3_file *f) { return of(f)->pMethods->xClose(of(f)); }
    static int read(sqlite3_file *f, void *p, int n, sqlite3_int64 at) { return of(f)->pMethods->xRead(of(f), p, n, at); }
    static bool isDatabase(sqlite3_file *f) { return reinterpret_cast<File *>(f)->database; }
    static int write(sqlite3_file *f, const void *p, int n, sqlite3_int64 at) {
        if (isDatabase(f)) {
            databaseWritten += n;
            databaseUnsynced += n;
        }
        return of(f)->pMethods->xWrite(of(f), p, n, at);
    }
    static int truncate(sqlite3_file *f, sqlite3_int64 size) {
        if (reinterpret_cast<File *>(f)->tablesLog) ++logTruncations;
        return of(f)->pMethods->xTruncate(of(f), size);
    }
    static int sync(sqlite3_file *f, int flags) {
        if (isDatabase(f)) {
            // A sync writes what any connection wrote to the file before it.
            lastDatabaseSync = databaseUnsynced.exchange(0);
        }
        if (const int ms = delayMs.load(); ms && (slowLimit < 0 || slowSyncs < slowLimit)) {
            ++slowSyncs;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return realSyncs ? of(f)->pMethods->xSync(of(f), flags) : SQLITE_OK;
    }
    static int fileSize(sqlite3_file *f, sqlite3_int64 *size) { return of(f)->pMethods->xFileSize(of(f), size); }
    static int lock(sqlite3_file *f, int level) { return of(f)->pMethods->xLock(of(f), level); }
    static int unlock(sqlite3_file *f, int level) { return of(f)->pMethods->xUnlock(of(f), level); }
    static int reserved(sqlite3_file *f, int *out) { return of(f)->pMethods->xCheckReservedLock(of(f), out); }
    static int control(sqlite3_file *f, int op, void *arg) { return of(f)->pMethods->xFileControl(of(f), op, arg); }
    static int sectorSize(sqlite3_file *f) { return of(f)->pMethods->xSectorSize(of(f)); }
    static int device(sqlite3_file *f) { return of(f)->pMethods->xDeviceCharacteristics(of(f)); }
    static int shmMap(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
        return of(f)->pMethods->xShmMap(of(f), region, size, extend, out);
    }
    static int shmLock(sqlite3_file *f, int offset, int n, int flags) { return of(f)->pMethods->xShmLock(of(f), offset, n, flags); }
    static void shmBarrier(sqlite3_file *f) { of(f)->pMethods->xShmBarrier(of(f)); }
    static int shmUnmap(sqlite3_file *f, int remove) { return of(f)->pMethods->xShmUnmap(of(f), remove); }
    static int fetch(sqlite3_file *f, sqlite3_int64 at, int n, void **out) { return of(f)->pMethods->xFetch(of(f), at, n, out); }
    static int unfetch(sqlite3_file *f, sqlite3_int64 at, void *p) { return of(f)->pMethods->xUnfetch(of(f), at, p); }

    static inline sqlite3_vfs *real = nullptr;
    static inline sqlite3_vfs vfs{};
    static inline sqlite3_io_methods methods{3,        &close,      &read,       &write,     &truncate,   &sync,
                                             &fileSize, &lock,       &unlock,     &reserved,  &control,    &sectorSize,
                                             &device,   &shmMap,     &shmLock,    &shmBarrier, &shmUnmap,  &fetch,
                                             &unfetch};
};

class LogRestartTest : public test::BackendServiceFixture {
protected:
    static constexpr qint64 kBound = 8 * 1024 * 1024;  // tries from 512 pages, waits longer from 768, held from 1024

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        SlowSyncFiles::install();
        SlowSyncFiles::slowSyncs = 0;
        SlowSyncFiles::slowLimit = -1;
        SlowSyncFiles::realSyncs = true;
        SlowSyncFiles::countDatabaseFileAfresh();
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.maxLogBytes = kBound;
        startService(options);
        listen();
    }
    void TearDown() override {
        SlowSyncFiles::delayMs = 0;
        server.reset();
        service.reset();
        SlowSyncFiles::uninstall();
    }
    /// The log's length in pages, from the header SQLite keeps in the "-shm" file beside it.
    quint32 logPages() const {
        quint32 frames = 0;
        QFile shm(dir.filePath(QStringLiteral("data/backend.db-shm")));
        if (shm.open(QIODevice::ReadOnly) && shm.seek(16)) shm.read(reinterpret_cast<char *>(&frames), sizeof frames);
        return frames;
    }
    /// Makes the notes table and a user to write it; the headers of that user's upserts.
    std::string notesWriter(const char *email) {
        test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
        const HttpResponse signedUp =
            handle(request("POST", QStringLiteral("/auth/v1/signup"), jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {}));
        EXPECT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
               jsonString(signedUp.jsonBody(), "access_token").toStdString() +
               "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";
    }

    /// Rewrites `notes` notes in turn through its own connection, each write `bodyBytes` long.
    class NoteWriter {
    public:
        NoteWriter(LogRestartTest &test, std::string headers, int bodyBytes, int notes = 4)
            : _test(test), _client(test.port), _headers(std::move(headers)), _bodyBytes(bodyBytes), _notes(notes) {}
        /// How long the write took, in ms.
        qint64 write() {
            const Json row{{"id", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(_written % _notes, 12, 10, QLatin1Char('0')))},
                           {"body", std::string(size_t(_bodyBytes), char('a' + _written % 26))}};
            ++_written;
            QElapsedTimer took;
            took.start();
            EXPECT_EQ(_client.send("POST", "/rest/v1/notes?on_conflict=id", _headers, jsonBytes(row).toStdString()).status, 201);
            return took.elapsed();
        }
        /// Writes until the log starts again, `most` writes at most; how many it took.
        int untilStartedAgain(int most) {
            int n = 0;
            for (quint32 last = _test.logPages(); n < most; ++n) {
                write();
                if (const quint32 now = _test.logPages(); now < last) break;
                else last = now;
            }
            return n;
        }
        /// From a log just started again (whatever setting up the tables left in it) to short of
        /// the first try at 512 pages, with whatever the checkpointer had to do done.
        void fillToJustShortOfTheFirstTry() {
            ASSERT_LT(untilStartedAgain(200), 200);
            while (_test.logPages() < 400) write();
            ASSERT_LT(_test.logPages(), 512u);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }

    private:
        LogRestartTest &_test;
        BlockingClient _client;
        const std::string _headers;
        const int _bodyBytes;
        const int _notes;
        int _written = 0;
    };
};

// A checkpoint that took the write lock for the log to start again held it through its syncs, and
// on a slow disk the writes after it waited for them, far past the writer's brief wait. With every
// sync 400 ms slow, the write that reaches a quarter of the bound waits its brief while and the
// writes after it go on at once; once syncs are quick again the log still starts again.
TEST_F(LogRestartTest, WritesGoOnWhileASlowDiskSyncsAndTheLogStillStartsAgain) {
    const std::string headers = notesWriter("slow-disk@example.com");
    // The client on a thread of its own: this one serves the service.
    test::runOnThreads(1, [&](int) {
        NoteWriter notes(*this, headers, 64 * 1024);  // a few dozen pages a write
        notes.fillToJustShortOfTheFirstTry();

        SlowSyncFiles::delayMs = 400;
        qint64 slowest = 0;
        // Until the checkpointer syncs (the try, from 512 pages), and two writes after it.
        while (SlowSyncFiles::slowSyncs == 0 && logPages() < 1000) slowest = std::max(slowest, notes.write());
        EXPECT_GT(SlowSyncFiles::slowSyncs, 0);
        for (int n = 0; n < 2; ++n) slowest = std::max(slowest, notes.write());
        EXPECT_LT(logPages(), 768u) << "the try came late";
        EXPECT_LT(slowest, 300) << "a write waited for the checkpointer's syncs";

        SlowSyncFiles::delayMs = 0;
        EXPECT_LT(notes.untilStartedAgain(40), 40) << "the log stayed at " << logPages() << " pages";
    });
}

// A brief try still copying when the log passes three eighths of its bound ended the writer's
// longer wait there, and the try that wait was for was never made: the log grew on to its hold.
// With the first try's two syncs (at 512 pages) 70 ms slow each, a few large writes take the log
// past 768 meanwhile; the writer waits there for its own try, and the log starts again short of
// the hold.
TEST_F(LogRestartTest, TheLongerWaitIsForItsOwnTryNotOneStillUnderWay) {
    // The disk's own syncs, slow on a busy machine, would make the writer's own try late too.
    SlowSyncFiles::realSyncs = false;
    const std::string headers = notesWriter("pressed@example.com");
    test::runOnThreads(1, [&](int) {
        NoteWriter notes(*this, headers, 384 * 1024);  // about a hundred pages a write
        notes.fillToJustShortOfTheFirstTry();

        SlowSyncFiles::slowLimit = 2;
        SlowSyncFiles::delayMs = 70;
        quint32 largest = 0;
        for (quint32 last = logPages(), n = 0; n < 60; ++n) {
            notes.write();
            const quint32 now = logPages();
            if (now < last) break;
            largest = last = now;
        }
        EXPECT_GT(largest, 768u) << "the writes never passed the longer wait's mark";
        EXPECT_LT(largest, 1000u) << "the log grew on to its hold";
    });
}

// The writer's wait for the log to start again came inside the commit that reached the mark, and
// that write's answer (with those of every write sharing its commit) waited with it. With every
// sync 400 ms slow, the copy that syncs the database file before the brief try (from a quarter of
// the bound) is still under way when the log passes three eighths of it, and the writer waits all
// of its longer wait (250 ms) there: the write that calls for it is answered at once,
// and the wait delays the write after it instead. Told by the two writes' times beside each
// other, which a busy machine lengthens alike.
TEST_F(LogRestartTest, TheWriteThatReachesAWaitIsAnsweredBeforeIt) {
    SlowSyncFiles::realSyncs = false;
    const std::string headers = notesWriter("answered-first@example.com");
    test::runOnThreads(1, [&](int) {
        NoteWriter notes(*this, headers, 384 * 1024);  // about a hundred pages a write
        notes.fillToJustShortOfTheFirstTry();

        SlowSyncFiles::delayMs = 400;
        const quint32 longerWaitFrom = 768;
        qint64 reaching = 0;
        while (logPages() < longerWaitFrom) reaching = notes.write();
        const qint64 next = notes.write();
        EXPECT_GT(next, 200) << "the writer did not wait for the log";
        EXPECT_LT(reaching, next) << "the write that called for the wait was answered after it";
    });
}

// SQLite syncs the database file only after a copy that found all of the log there. Under steady
// writes that is the try's own copy, and its sync, with the writer waiting for it, wrote the pages
// of every copy since the log started: most of the try's time on a busy disk. With every sync 2 ms
// slow, so that writes land during each copy, the last sync before the log starts again (the
// try's) writes less than half of what the copies of the round wrote to the database file.
TEST_F(LogRestartTest, TheSyncTheWriterWaitsForWritesOnlyWhatTheTryCopied) {
    SlowSyncFiles::realSyncs = false;
    const std::string headers = notesWriter("synced-before-the-try@example.com");
    test::runOnThreads(1, [&](int) {
        NoteWriter notes(*this, headers, 8 * 1024, 200);  // a few pages a write, each of other pages
        notes.fillToJustShortOfTheFirstTry();
        SlowSyncFiles::delayMs = 2;
        ASSERT_LT(notes.untilStartedAgain(1000), 1000);

        SlowSyncFiles::countDatabaseFileAfresh();
        ASSERT_LT(notes.untilStartedAgain(1000), 1000) << "the log stayed at " << logPages() << " pages";
        const qint64 written = SlowSyncFiles::databaseWritten, atTheTry = SlowSyncFiles::lastDatabaseSync;
        EXPECT_GE(atTheTry, 0) << "the database file was not synced";
        EXPECT_LT(atTheTry * 2, written) << "the try's sync wrote " << atTheTry << " of the round's " << written << " bytes";
    });
}

// Under steady writes the log starts again once it is a little past a quarter of its bound, where
// the tries begin. Cut back to that quarter each time, its file lost the frames just written past
// it, inside the commit that started the log again, and the next round had to grow it afresh: a
// round that stays below three eighths of the bound (where the writer waits longer) leaves the
// file as it is.
TEST_F(LogRestartTest, ARoundThatStaysBelowThreeEighthsOfTheBoundLeavesTheLogsFileUncut) {
    SlowSyncFiles::realSyncs = false;  // the copies before the tries end at once: the rounds end soon after the mark
    constexpr quint32 kThreeEighths = quint32(kBound * 3 / 8 / (4096 + 24)) - 8;  // pages, with a write's to spare
    const std::string headers = notesWriter("rounds@example.com");
    int checked = 0;
    test::runOnThreads(1, [&](int) {
        NoteWriter notes(*this, headers, 8 * 1024, 200);
        notes.fillToJustShortOfTheFirstTry();
        ASSERT_LT(notes.untilStartedAgain(1000), 1000);
        for (int round = 0; round < 4; ++round) {
            const int truncatedBefore = SlowSyncFiles::logTruncations;
            quint32 largest = 0;
            int writes = 0;
            for (quint32 last = logPages(); writes < 1000; ++writes) {
                notes.write();
                const quint32 now = logPages();
                if (now < last) break;
                largest = last = now;
            }
            ASSERT_LT(writes, 1000) << "the log stayed at " << logPages() << " pages";
            // A try that missed its wait on a busy machine takes the round past the mark: its cut is due.
            if (largest >= kThreeEighths) continue;
            ++checked;
            EXPECT_EQ(SlowSyncFiles::logTruncations, truncatedBefore) << "a round of " << largest << " pages cut the log's file";
        }
    });
    EXPECT_GT(checked, 0) << "every round went past three eighths of the bound";
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
