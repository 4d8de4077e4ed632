#pragma once
// A real git daemon on loopback serving every bare repository below a folder, with https
// address prefixes rewritten to it through git's own URL rewriting (set in the environment, so
// every git the code under test starts sees it).
#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include "plugin_system/plugin_process_runner.h"
#include "support/coro_test.h"

namespace tl::test {

class LoopbackGitDaemon {
public:
    ~LoopbackGitDaemon() { stop(); }

    /// Serves `root` and maps each prefix (e.g. "https://github.com/") to it; false when the
    /// daemon did not come up.
    bool start(const QString &root, const QStringList &mappedPrefixes) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        _process.start("git", {"daemon", "--reuseaddr", "--export-all", "--base-path=" + root, "--listen=127.0.0.1",
                               "--port=" + QString::number(port), root});
        if (!_process.waitForStarted()) return false;
        const bool listening = spinUntil([&] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(100);
        }, 10000);
        if (!listening) return false;
        const QByteArray base = "git://127.0.0.1:" + QByteArray::number(port) + "/";
        _mapped = int(mappedPrefixes.size());
        qputenv("GIT_CONFIG_COUNT", QByteArray::number(_mapped));
        for (int i = 0; i < _mapped; ++i) {
            qputenv("GIT_CONFIG_KEY_" + QByteArray::number(i), "url." + base + ".insteadOf");
            qputenv("GIT_CONFIG_VALUE_" + QByteArray::number(i), mappedPrefixes[i].toUtf8());
        }
        resetGitAvailabilityForTesting();
        return true;
    }

    void stop() {
        if (_mapped) {
            qunsetenv("GIT_CONFIG_COUNT");
            for (int i = 0; i < _mapped; ++i) {
                qunsetenv("GIT_CONFIG_KEY_" + QByteArray::number(i));
                qunsetenv("GIT_CONFIG_VALUE_" + QByteArray::number(i));
            }
            _mapped = 0;
        }
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }

    quint16 port = 0;

private:
    QProcess _process;
    int _mapped = 0;
};

}  // namespace tl::test
