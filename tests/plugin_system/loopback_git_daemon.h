#pragma once
// A real git daemon on loopback serving every bare repository below a folder, with https
// address prefixes rewritten to it through git's own URL rewriting (set in the environment, so
// every git the code under test starts sees it).
#include <QByteArray>
#include <QStringList>

#include "plugin_system/plugin_process_runner.h"
#include "support/loopback_server.h"

namespace tl::test {

class LoopbackGitDaemon {
public:
    ~LoopbackGitDaemon() { stop(); }

    /// Serves `root` and maps each prefix (e.g. "https://github.com/") to it; false when the
    /// daemon did not come up.
    bool start(const QString &root, const QStringList &mappedPrefixes) {
        port = listenOnFreeLoopbackPort(_daemon, [&](quint16 free) {
            return _daemon.start("git", {"daemon", "--reuseaddr", "--export-all", "--base-path=" + root, "--listen=127.0.0.1",
                                         "--port=" + QString::number(free), root});
        }, 10000);
        if (!port) return false;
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
        _daemon.kill();
    }

    quint16 port = 0;

private:
    LoopbackServerProcess _daemon;
    int _mapped = 0;
};

}  // namespace tl::test
