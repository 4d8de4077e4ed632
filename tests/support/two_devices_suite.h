#pragma once
// One user's two devices on virtual X displays: shell harnesses, each with an app-data folder of
// its own, signed in with one new account to the suite's backend and syncing.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <memory>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/harness_device.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"

namespace tl::test {

#ifdef TL_TEST_HAS_BACKEND
template <class Device>
class TwoDevicesSuite : public BackendSuite {
protected:
    struct Devices {
        int displayA = 0, displayB = 0;  // where each device's display is looked for first
        QString accountName;             // the new account's e-mail begins with it
        /// The backend's address as each device reaches it (a relay the test can cut).
        std::function<QString(Device &)> backendUrl;
        /// Chat uploads after a second and pulls every four, so that a test waits seconds for them.
        bool quickChatSync = false;
    };

    Device a, b;
    QString email, password = QStringLiteral("pw-two-devices-123");
    std::unique_ptr<BackendClient> reader;  // a third client: the backend's copy as it is stored
    QString uid;

    /// Starts both displays and signs the account up; each device's arguments (after those it
    /// already has) sign it in. Skips when Xvfb's tools are missing.
    void setUpDevices(const Devices &devices) {
        if (const QString missing = XvfbSession::missingTools(); !missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
        _quickChatSync = devices.quickChatSync;
        if (_quickChatSync) {
            qputenv("TOLVANE_CHAT_FLUSH_MS", "1000");
            qputenv("TOLVANE_CHAT_PULL_MS", "4000");
        }
        for (Device *d : {&a, &b}) d->x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(a.x.start(devices.displayA)) << "no free display for Xvfb";
        ASSERT_TRUE(b.x.start(devices.displayB)) << "no free display for Xvfb";
        static int run = 0;
        email = QStringLiteral("%1%2-%3@example.test").arg(devices.accountName).arg(QCoreApplication::applicationPid()).arg(++run);
        reader = std::make_unique<BackendClient>(config, QString());
        runTask(reader->signUp(email, password));
        uid = *reader->currentUserId();
        for (Device *d : {&a, &b})
            d->args << "--app-data" << d->home.path() << "--size" << "1000x760" << "--backend-url" << devices.backendUrl(*d)
                    << "--backend-key" << config.publishableKey << "--email" << email << "--password" << password << "--sync";
    }
    void TearDown() override {
        a.x.stop();
        b.x.stop();
        if (_quickChatSync) {
            qunsetenv("TOLVANE_CHAT_FLUSH_MS");
            qunsetenv("TOLVANE_CHAT_PULL_MS");
        }
    }
    std::string logs(Device &d) { return d.x.output.right(3000).toStdString(); }

private:
    bool _quickChatSync = false;
};
#endif

}  // namespace tl::test
