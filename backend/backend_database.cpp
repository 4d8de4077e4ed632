#include "backend_database.h"

#include <QUuid>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>

#include "sql_query.h"

namespace tl::backend {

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
CREATE TABLE IF NOT EXISTS objects(
  bucket TEXT NOT NULL, path TEXT NOT NULL, id TEXT NOT NULL, owner TEXT, content_type TEXT,
  cache_control TEXT, size INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  PRIMARY KEY(bucket, path));
)");
}

BackendDatabase::~BackendDatabase() = default;

namespace {

/// "yyyy-MM-ddTHH:mm:ss.uuuuuu+00:00" of a time in microseconds since the epoch. Written out by
/// hand: every written row takes one, and a formatting pattern would be read again each time.
QString timestampFromMicros(qint64 micros) {
    using namespace std::chrono;
    const sys_time<microseconds> at{microseconds(micros)};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{at - day};
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", int(date.year()),
                                     unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                                     int(time.minutes().count()), int(time.seconds().count()),
                                     static_cast<long long>(time.subseconds().count()));
    return QString::fromLatin1(text, length);
}

}  // namespace

QString timestampFromMSecs(qint64 msecs) { return timestampFromMicros(msecs * 1000); }

QString timestampNow() {
    // Microseconds, and never the same twice: rows written one after another within a
    // millisecond still sort in the order they were written, as "created_at" orderings expect.
    static std::atomic<qint64> last{0};
    const qint64 wall = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    qint64 previous = last.load();
    qint64 micros = std::max(wall, previous + 1);
    while (!last.compare_exchange_weak(previous, micros)) micros = std::max(wall, previous + 1);
    return timestampFromMicros(micros);
}

QString newUuid() {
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
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), qsizetype(bytes.size()))).toString(QUuid::WithoutBraces);
}

}  // namespace tl::backend
