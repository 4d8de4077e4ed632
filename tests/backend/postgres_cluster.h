#pragma once
// A private PostgreSQL 15 cluster for one test process: initdb and pg_ctl in a temporary folder,
// on a free loopback port, run as an unprivileged user (PostgreSQL refuses to run as root), with
// psql as its client. The superuser is "postgres" and loopback logins need no password.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace tl::test {

class PostgresCluster {
public:
    static QString binDir() { return QStringLiteral("/usr/lib/postgresql/15/bin"); }
    static bool installed() { return QFileInfo(binDir() + QStringLiteral("/initdb")).isExecutable(); }

    struct Result {
        bool ok = false;
        QString out;
        QString error;
    };

    /// Starts the cluster; `why` says what failed when it could not.
    bool start(QString *why) {
        if (!_dir.isValid()) return fail(why, QStringLiteral("no temporary folder"));
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) return fail(why, QStringLiteral("running as root and there is no user \"nobody\" to run PostgreSQL as"));
            if (::chown(QFile::encodeName(_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                return fail(why, QStringLiteral("cannot hand the temporary folder to \"nobody\""));
            _asUser = {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                       QStringLiteral("--clear-groups")};
        }
        const Result init = runTool(QStringLiteral("initdb"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QStringLiteral("postgres"),
                                                                QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                                                                QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")});
        if (!init.ok) return fail(why, QStringLiteral("initdb failed: ") + init.error);
        // The free port is found by binding and releasing it: another process may take it in
        // between, so a failed start tries another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0)) return fail(why, QStringLiteral("no free loopback port"));
            _port = probe.serverPort();
            probe.close();
            // Small and without fsync: a test cluster holds a few hundred rows and is thrown away.
            const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -F -c shared_buffers=16MB -c max_connections=20")
                                        .arg(_port)
                                        .arg(_dir.path());
            const Result started = runTool(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), _dir.filePath(QStringLiteral("log")),
                                                                      QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                                                                      QStringLiteral("-o"), options, QStringLiteral("start")});
            if (started.ok) {
                _running = true;
                return true;
            }
            if (why) *why = QStringLiteral("pg_ctl start failed: ") + started.error + readLog();
        }
        return false;
    }

    ~PostgresCluster() {
        if (_running)
            runTool(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("immediate"),
                                               QStringLiteral("-w"), QStringLiteral("stop")});
    }

    /// Runs SQL as the superuser in one session; stops at the first error.
    Result sql(const QString &text) const { return psql({}, text.toUtf8()); }
    /// Runs SQL files in order in one session; stops at the first error.
    Result files(const QStringList &paths) const {
        QStringList args;
        for (const QString &p : paths) args << QStringLiteral("-f") << p;
        return psql(args, {});
    }

private:
    QString dataDir() const { return _dir.filePath(QStringLiteral("data")); }

    static bool fail(QString *why, const QString &message) {
        if (why) *why = message;
        return false;
    }

    QString readLog() const {
        QFile log(_dir.filePath(QStringLiteral("log")));
        return log.open(QIODevice::ReadOnly) ? QStringLiteral("\n") + QString::fromUtf8(log.readAll().right(2000)) : QString();
    }

    static Result finish(QProcess &p, int timeoutMs) {
        Result r;
        if (!p.waitForStarted(10000) || !p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished(5000);
            r.error = QStringLiteral("did not finish: ") + p.errorString();
            return r;
        }
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.error = QString::fromUtf8(p.readAllStandardError());
        r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        return r;
    }

    /// A server tool, as the unprivileged user when the test runs as root.
    Result runTool(const QString &tool, const QStringList &args) const {
        QProcess p;
        p.setWorkingDirectory(_dir.path());
        if (_asUser.isEmpty()) {
            p.start(binDir() + '/' + tool, args);
        } else {
            p.start(QStringLiteral("setpriv"), QStringList(_asUser) << binDir() + '/' + tool << args);
        }
        return finish(p, 90000);
    }

    Result psql(const QStringList &extra, const QByteArray &input) const {
        QProcess p;
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(_port),
                         QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), QStringLiteral("postgres"),
                         QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-q"),
                         QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1")};
        args << extra;
        p.start(binDir() + QStringLiteral("/psql"), args);
        if (p.waitForStarted(10000)) {
            p.write(input);
            p.closeWriteChannel();
        }
        return finish(p, 90000);
    }

    QTemporaryDir _dir;
    QStringList _asUser;
    quint16 _port = 0;
    bool _running = false;
};

}  // namespace tl::test
