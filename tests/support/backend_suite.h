#pragma once
// The real local backend (`tolvane-backend`) started once per test suite, with its data folder
// in a temporary directory. Suites that talk to the backend derive from this fixture.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "support/coro_test.h"
#include "utils/json.h"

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

    /// A client with the backend's service key, for rows the backend takes from no user (rows an
    /// older client stored before a check, or another user's).
    static std::unique_ptr<BackendClient> serviceClient() {
        QFile file(dataDir->filePath("backend/keys.json"));
        const auto keys = file.open(QIODevice::ReadOnly) ? parseJson(file.readAll()) : std::nullopt;
        return std::make_unique<BackendClient>(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    }

    static inline QTemporaryDir *dataDir = nullptr;
    static inline EmbeddedBackend *backend = nullptr;
    static inline BackendConfig config;
};
#endif

}  // namespace tl::test
