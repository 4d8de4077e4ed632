// The desktop notification of a friend message, watched with dbus-monitor on a private session
// bus: one Notify call to org.freedesktop.Notifications carrying the application, the sender's
// name and the preview. The notifier reaches that bus through a connection of its own: the
// process's session bus is connected once, by whichever test used it first.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>

#include "app/friend_chat/fc_message_notifications.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

TEST(DesktopNotifier, AFriendMessageIsOneNotifyCallOnTheSessionBus) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() || QStandardPaths::findExecutable("dbus-monitor").isEmpty())
        TL_PEER_MISSING() << "dbus-daemon and dbus-monitor are not installed";
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(test::spinUntil([&] { return daemon.canReadLine(); }));
    const QByteArray address = daemon.readLine().trimmed();
    const QString busName = QStringLiteral("desktop-notifier-test");
    const QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(address), busName);
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();

    QProcess monitor;
    monitor.start("dbus-monitor", {"--address", QString::fromLatin1(address), "interface='org.freedesktop.Notifications'"});
    ASSERT_TRUE(monitor.waitForStarted());
    QByteArray seen;
    QObject::connect(&monitor, &QProcess::readyReadStandardOutput, [&] { seen += monitor.readAllStandardOutput(); });
    ASSERT_TRUE(test::spinUntil([&] { return seen.contains("NameAcquired") || seen.contains("member=NameLost") || !seen.isEmpty(); }));

    QObject owner;
    desktopNotifier(&owner, busName)(QStringLiteral("小王（3条未读）"), QStringLiteral("晚上一起吃饭吗"));
    EXPECT_TRUE(test::spinUntil([&] { return seen.count("member=Notify") >= 1 && seen.contains("晚上一起吃饭吗"); }))
        << seen.toStdString();
    EXPECT_EQ(seen.count("member=Notify"), 1);
    EXPECT_TRUE(seen.contains("string \"TolvaneEngine\""));
    EXPECT_TRUE(seen.contains("小王（3条未读）"));

    QDBusConnection::disconnectFromBus(busName);
    monitor.kill();
    monitor.waitForFinished();
    daemon.kill();
    daemon.waitForFinished();
}

}  // namespace

}  // namespace TL_UNITY_ID
