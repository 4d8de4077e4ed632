#pragma once
// The real local backend (`tolvane-backend`) started once per test suite, with its data folder
// in a temporary directory. Suites that talk to the backend derive from this fixture.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "support/coro_test.h"
#include "utils/atomic_file.h"
#include "utils/json.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace tl::test {

#ifdef TL_TEST_HAS_BACKEND
class BackendSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startBackend(false); }
    /// With `starterDictionary` the backend holds the orchard's starter dictionary, as the one
    /// the application starts does.
    static void startBackend(bool starterDictionary) {
        dataDir = new QTemporaryDir();
        backend = new EmbeddedBackend(tl::test::backendExe(), dataDir->filePath("backend"));
        backend->setStarterDictionary(starterDictionary);
        config = runTask(backend->start());
    }
    static void TearDownTestSuite() {
        delete backend;
        delete dataDir;
        backend = nullptr;
        dataDir = nullptr;
    }

    /// Stores `rows` of a synced table straight in the backend's database, as an older backend
    /// took them before the checks today's backend makes; each row takes its owner's (the
    /// "user_id") next sequence number, so the owner's next pull brings it.
    static void plantRows(const QString &table, const Json &rows) {
        SQLite::Database db(dataDir->filePath("backend/backend.db").toStdString(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA busy_timeout = 5000");
        SQLite::Transaction tx(db);
        for (const Json &row : rows) {
            const std::string owner = row.at("user_id").get<std::string>();
            SQLite::Statement bump(db, "INSERT INTO user_seqs(user_id, seq) VALUES(?, 1) "
                                       "ON CONFLICT(user_id) DO UPDATE SET seq = seq + 1 RETURNING seq");
            bump.bind(1, owner);
            bump.executeStep();
            Json stored = row;
            stored["user_seq"] = bump.getColumn(0).getInt64();
            stored["created_at"] = stored["updated_at"] = "2026-01-01T00:00:00.000000+00:00";
            std::string columns, marks;
            for (auto it = stored.begin(); it != stored.end(); ++it) {
                columns += (columns.empty() ? "\"" : ", \"") + it.key() + "\"";
                marks += marks.empty() ? "?" : ", ?";
            }
            SQLite::Statement insert(db, "INSERT INTO \"rest_" + table.toStdString() + "\"(" + columns + ") VALUES(" + marks + ")");
            int i = 0;
            for (const Json &v : stored) {
                ++i;
                if (v.is_null()) insert.bind(i);
                else if (v.is_boolean()) insert.bind(i, v.get<bool>() ? 1 : 0);
                else if (v.is_number_integer()) insert.bind(i, v.get<int64_t>());
                else if (v.is_string()) insert.bind(i, v.get<std::string>());
                else insert.bind(i, v.dump());
            }
            insert.exec();
        }
        tx.commit();
    }

    /// The backend's address with its service key, which passes every row rule.
    static BackendConfig serviceKeyConfig() {
        const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
        return BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()};
    }
    /// Deletes every row of the tables with the service key: the tests of a
    /// suite share its backend, and a test that lists a table would read what the others wrote.
    static void emptyTables(const QStringList &tables) {
        BackendClient service(serviceKeyConfig(), QString());
        for (const QString &table : tables) runTask(service.from(table).remove().neq("id", "").execute());
    }

    static inline QTemporaryDir *dataDir = nullptr;
    static inline EmbeddedBackend *backend = nullptr;
    static inline BackendConfig config;
};
#endif

}  // namespace tl::test
