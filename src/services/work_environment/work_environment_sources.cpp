#include "services/work_environment/work_environment_sources.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_http.h"
#include "utils/abort_signal.h"
#include "utils/errors.h"
#include "utils/preferences.h"

namespace tl {
namespace {

using namespace std::chrono;

constexpr qint64 probeBytes = 131072;
constexpr milliseconds probeWait{8000};
constexpr char platformKey[] = "linux-64";
const QString micromambaFile = QStringLiteral("micromamba-2.3.3-linux-64.tar.bz2");
const QString libreOfficeFile = QStringLiteral("LibreOffice_26.2.6_Linux_x86-64_deb.tar.gz");

WorkEnvironmentSource source(const QString &id, const QString &base, const QString &probeSuffix, bool official) {
    return {id, base, base + probeSuffix, official};
}

WorkEnvironmentSource pinned(const QString &id, const QString &url, bool official) { return {id, url, url, official}; }

QString requireDigest(const WorkEnvironmentSourceSettings &settings, const QString &key, const QString &what) {
    const QString digest = settings.sha256.value(key).toLower();
    if (digest.size() != 64) throw StateError(QStringLiteral("没有适合 ") + what + QStringLiteral(" 的环境安装器"));
    return digest;
}

QCoro::Task<SourceProbeResult> probeOne(QNetworkAccessManager &client, WorkEnvironmentSource probed, AbortSignal *closed) {
    QElapsedTimer clock;
    clock.start();
    SourceProbeResult result{probed, {}, false};
    try {
        if (closed && closed->aborted()) throw RequestAbortedError();
        QNetworkRequest request{QUrl(probed.probeUrl)};
        request.setRawHeader("Range", "bytes=0-131071");
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        ReplyPtr reply(client.get(request));
        const int status = co_await awaitResponseHead(reply.get(), probeWait, closed);
        qint64 total = 0;
        for (;;) {
            total += reply->readAll().size();
            if (total >= probeBytes || reply->isFinished()) break;
            const ReplyWake wake = co_await waitForReplyActivity(reply.get(), probeWait, closed);
            if (wake != ReplyWake::activity) break;
        }
        total += reply->readAll().size();
        // A body that broke off still counts: the source answered and sent data.
        result.ok = (status == 200 || status == 206) && total > 0;
    } catch (...) {
        result.ok = false;
    }
    result.latency = microseconds(clock.nsecsElapsed() / 1000);
    co_return result;
}

}  // namespace

QString sourceKindName(WorkEnvironmentSourceKind kind) {
    static const char *names[] = {"conda", "pypi", "npm"};
    return QLatin1String(names[int(kind)]);
}

QString toString(WorkEnvironmentSourceKind kind) { return QStringLiteral("WorkEnvironmentSourceKind.") + sourceKindName(kind); }

WorkEnvironmentSourceSettings WorkEnvironmentSourceSettings::defaults() {
    WorkEnvironmentSourceSettings s;
    s.hosts = {
        {"conda", "https://conda.anaconda.org"},
        {"tuna", "https://mirrors.tuna.tsinghua.edu.cn"},
        {"ustc", "https://mirrors.ustc.edu.cn"},
        {"pypi", "https://pypi.org"},
        {"pypi-tuna", "https://pypi.tuna.tsinghua.edu.cn"},
        {"aliyun", "https://mirrors.aliyun.com"},
        {"npm", "https://registry.npmjs.org"},
        {"npmmirror", "https://registry.npmmirror.com"},
        {"libreoffice", "https://download.documentfoundation.org"},
    };
    // The digests of the pinned files are set together with the files that the release pins;
    // without one the step stops before anything is downloaded or run.
    return s;
}

WorkEnvironmentSourceSettings WorkEnvironmentSourceSettings::load() {
    WorkEnvironmentSourceSettings s = defaults();
    const std::optional<Json> stored = Preferences::instance().value(QStringLiteral("work_environment_sources"));
    if (!stored || !stored->is_object()) return s;
    auto overlay = [&](const char *key, QMap<QString, QString> &target) {
        const auto it = stored->find(key);
        if (it == stored->end() || !it->is_object()) return;
        for (const auto &[name, value] : it->items())
            if (value.is_string()) target.insert(fromStd(name), fromStd(value.get<std::string>()));
    };
    overlay("hosts", s.hosts);
    overlay("sha256", s.sha256);
    return s;
}

std::vector<WorkEnvironmentSource> workEnvironmentSources(const WorkEnvironmentSourceSettings &settings,
                                                          WorkEnvironmentSourceKind kind) {
    auto host = [&](const char *service) { return settings.hosts.value(QLatin1String(service)); };
    switch (kind) {
    case WorkEnvironmentSourceKind::conda: {
        const QString probe = QStringLiteral("/noarch/repodata.json.zst");
        return {source("conda-official", host("conda") + "/conda-forge", probe, true),
                source("conda-tuna", host("tuna") + "/anaconda/cloud/conda-forge", probe, false),
                source("conda-ustc", host("ustc") + "/anaconda/cloud/conda-forge", probe, false)};
    }
    case WorkEnvironmentSourceKind::pypi: {
        const QString probe = QStringLiteral("/pip/");
        return {source("pypi-official", host("pypi") + "/simple", probe, true),
                source("pypi-tuna", host("pypi-tuna") + "/simple", probe, false),
                source("pypi-aliyun", host("aliyun") + "/pypi/simple", probe, false)};
    }
    case WorkEnvironmentSourceKind::npm:
        return {source("npm-official", host("npm"), "/react", true), source("npm-npmmirror", host("npmmirror"), "/react", false)};
    }
    return {};
}

PinnedArtifact micromambaArtifact(const WorkEnvironmentSourceSettings &settings) {
    const QString digest = requireDigest(settings, QStringLiteral("micromamba-") + QLatin1String(platformKey),
                                         QLatin1String(platformKey));
    const QString path = QStringLiteral("/conda-forge/%1/micromamba-2.3.3-0.tar.bz2").arg(QLatin1String(platformKey));
    return {micromambaFile,
            digest,
            {pinned("micromamba-official", settings.hosts.value("conda") + path, true),
             pinned("micromamba-tuna", settings.hosts.value("tuna") + "/anaconda/cloud" + path, false),
             pinned("micromamba-ustc", settings.hosts.value("ustc") + "/anaconda/cloud" + path, false)}};
}

PinnedArtifact libreOfficeArtifact(const WorkEnvironmentSourceSettings &settings) {
    const QString digest = requireDigest(settings, QStringLiteral("libreoffice-linux-64"), QStringLiteral("LibreOffice"));
    const QString path = QStringLiteral("/libreoffice/stable/26.2.6/deb/x86_64/") + libreOfficeFile;
    return {libreOfficeFile,
            digest,
            {pinned("libreoffice-official", settings.hosts.value("libreoffice") + path, true),
             pinned("libreoffice-ustc", settings.hosts.value("ustc") + "/tdf" + path, false),
             pinned("libreoffice-tuna", settings.hosts.value("tuna") + "/libreoffice" + path, false)}};
}

QCoro::Task<std::vector<SourceProbeResult>> probeWorkEnvironmentSources(QNetworkAccessManager &client,
                                                                        std::vector<WorkEnvironmentSource> sources,
                                                                        AbortSignal *closed) {
    // All probes start before the first is awaited, so they run at the same time.
    std::vector<QCoro::Task<SourceProbeResult>> running;
    running.reserve(sources.size());
    for (const auto &s : sources) running.push_back(probeOne(client, s, closed));
    std::vector<SourceProbeResult> results;
    for (auto &task : running) results.push_back(co_await std::move(task));
    co_return results;
}

std::vector<WorkEnvironmentSource> rankWorkEnvironmentSources(const std::vector<SourceProbeResult> &results) {
    std::vector<SourceProbeResult> reachable;
    for (const auto &r : results)
        if (r.ok) reachable.push_back(r);
    std::stable_sort(reachable.begin(), reachable.end(), [](const auto &a, const auto &b) { return a.latency < b.latency; });
    const auto official = std::find_if(reachable.begin(), reachable.end(), [](const auto &r) { return r.source.official; });
    if (official != reachable.end() && official != reachable.begin() &&
        official->latency - reachable.front().latency <= microseconds(200000))
        std::rotate(reachable.begin(), official, official + 1);
    std::vector<WorkEnvironmentSource> ranked;
    for (const auto &r : reachable) ranked.push_back(r.source);
    for (const auto &r : results)
        if (!r.ok) ranked.push_back(r.source);
    return ranked;
}

QString probeEntryText(const SourceProbeResult &result) {
    if (!result.ok) return result.source.id + QStringLiteral(" 不可用");
    return result.source.id + u' ' + QString::number(duration_cast<milliseconds>(result.latency).count()) + QStringLiteral("ms");
}

}  // namespace tl
