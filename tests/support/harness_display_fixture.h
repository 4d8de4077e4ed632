#pragma once
// A display test of the shell harness against the real local backend: the Xvfb display, a
// temporary app-data folder, and the steps such tests take (ask the harness, the router's path,
// a click on a named item, a text to wait for, a user signed up for the run).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"

namespace tl::test {

template <class Backend>
class HarnessDisplayFixture : public Backend {
protected:
    /// `firstDisplay`: the first X display number the suite tries (suites that run side by side
    /// start apart).
    explicit HarnessDisplayFixture(int firstDisplay) : _firstDisplay(firstDisplay) {}

    XvfbSession x;
    QTemporaryDir dir;  // the harness's app-data folder
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = XvfbSession::missingTools(); !missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
        // No secure storage on the display: keys go to the owner-only file.
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(_firstDisplay)) << "no free display for Xvfb";
    }
    void TearDown() override { x.stop(); }

    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString path() { return x.state().value(QStringLiteral("path")).toString(); }
    void click(const QString &objectName) {
        ASSERT_TRUE(x.click(objectName, 1, 8000)) << objectName.toStdString() << " is not on screen";
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 20000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    /// Signs a user up on the backend, named after `name` and this process; the harness then
    /// signs in with the returned email and password.
    std::pair<QString, QString> signUpUser(const QString &name) {
        const QString email = QStringLiteral("%1%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        const QString password = QStringLiteral("pw-%1-123").arg(name);
        BackendClient signup(this->config, QString());
        runTask(signup.signUp(email, password));
        return {email, password};
    }

private:
    int _firstDisplay;
};

}  // namespace tl::test
