#pragma once
// The scripted language server of the tests (a Python script beside this header) and a reader
// of what it received.
#include "support/test_paths.h"
#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

#include "services/lsp/lsp_server_config.h"
#include "utils/json.h"

namespace tl::test {

inline QString fakeLspServerScript() { return (tl::test::sourceDir() + QStringLiteral("/tests/services/lsp/fake_lsp_server.py")); }

inline LspServerConfig fakeLspConfig(const QString &mode, const QString &logPath) {
    LspServerConfig config;
    config.command = QStringLiteral("python3");
    config.args = {fakeLspServerScript(), mode, logPath};
    config.extensionToLanguage = {{QStringLiteral(".fake"), QStringLiteral("fakelang")}, {QStringLiteral(".TXT"), QStringLiteral("text")}};
    return config;
}

/// Every message the fake server logged, in order.
inline std::vector<Json> fakeLspReceived(const QString &logPath) {
    std::vector<Json> out;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (auto j = parseJson(line); j && j->is_object()) out.push_back(*j);
    return out;
}

inline std::vector<Json> fakeLspReceived(const QString &logPath, const char *method) {
    std::vector<Json> out;
    for (const Json &m : fakeLspReceived(logPath))
        if (m.contains("method") && m["method"] == method) out.push_back(m);
    return out;
}

}  // namespace tl::test
