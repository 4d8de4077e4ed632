#pragma once
// The real local backend started once per suite (BackendSuite), with a service-role client to seed the
// operator's tables (model catalogue, provider keys, balances) and helpers to sign users up.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <memory>

#include "support/backend_suite.h"
#include "utils/atomic_file.h"
#include "utils/json.h"

namespace tl::test {

class ModelBackendFixture : public BackendSuite {
protected:
    static void SetUpTestSuite() {
        BackendSuite::SetUpTestSuite();
        readServiceKey();
    }
    static void readServiceKey() { serviceConfig = serviceKeyConfig(); }

    /// A client acting with the service key (passes every row rule).
    std::unique_ptr<BackendClient> serviceClient() { return std::make_unique<BackendClient>(serviceConfig, QString()); }

    /// A new user, signed up and signed in.
    std::unique_ptr<BackendClient> newUser() {
        static int n = 0;
        auto client = std::make_unique<BackendClient>(config, QString());
        runTask(client->signUp(QStringLiteral("models%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n),
                               QStringLiteral("pw-models-123")));
        return client;
    }

    /// Every byte the backend keeps on disk, for "the secret is nowhere" checks.
    static QByteArray backendBytes() {
        QByteArray all;
        QDirIterator it(dataDir->filePath("backend"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) all += readFileBytes(it.next()).value_or(QByteArray());
        return all;
    }

    static inline BackendConfig serviceConfig;
};

/// A catalogue row whose one child speaks `protocol` at `baseUrl`, with explicit prices.
inline Json builtinModelRow(const QString &id, const QString &baseUrl, const QString &protocol = QStringLiteral("openai_compat"),
                            const QString &keyRef = {}) {
    Json child{{"protocol", toStd(protocol)},
               {"base_url", toStd(baseUrl)},
               {"model", toStd(id + QStringLiteral("-provider"))},
               {"input_price_per_mtok", 3},
               {"output_price_per_mtok", 15},
               {"cache_read_price_per_mtok", 0},
               {"cache_write_price_per_mtok", 0}};
    if (!keyRef.isEmpty()) child["api_key_ref"] = toStd(keyRef);
    return Json{{"id", toStd(id)}, {"display_name", toStd(id)}, {"mode", "single"}, {"children", Json{{"chat", child}}}};
}

}  // namespace tl::test
