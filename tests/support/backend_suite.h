#pragma once
// The real local backend (`tolvane-backend`) started once per test suite, with its data folder
// in a temporary directory. Suites that talk to the backend derive from this fixture.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "support/coro_test.h"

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

    static inline QTemporaryDir *dataDir = nullptr;
    static inline EmbeddedBackend *backend = nullptr;
    static inline BackendConfig config;
};
#endif

}  // namespace tl::test
