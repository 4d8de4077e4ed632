#pragma once
// Where packages and pinned files of the work environment come from: the upstream service
// ("official") or mirrors, probed with a small ranged download and ordered by the time taken,
// with a preference for the official source when it is at most 200 ms slower than the fastest.
#include <QMap>
#include <QString>

#include <chrono>
#include <vector>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tl {

class AbortSignal;

struct WorkEnvironmentSource {
    QString id;
    QString url;       // base URL of a kind, or the download URL of a pinned file
    QString probeUrl;  // what the probe fetches
    bool official = false;
    bool operator==(const WorkEnvironmentSource &) const = default;
};

enum class WorkEnvironmentSourceKind { conda, pypi, npm };
QString sourceKindName(WorkEnvironmentSourceKind kind);  // "conda", "pypi", "npm"
QString toString(WorkEnvironmentSourceKind kind);         // "WorkEnvironmentSourceKind.conda"

struct SourceProbeResult {
    WorkEnvironmentSource source;
    std::chrono::microseconds latency{0};
    bool ok = false;
};

struct PinnedArtifact {
    QString fileName;
    QString sha256;  // 64 lower-case hex digits
    std::vector<WorkEnvironmentSource> sources;
};

/// The hosts of the services and mirrors (scheme, host and an optional path prefix, no
/// trailing "/"), and the digests of the pinned files. A setting: the defaults name the public
/// services; the stored preference "work_environment_sources" replaces any of them.
struct WorkEnvironmentSourceSettings {
    QMap<QString, QString> hosts;    // service → base ("conda", "tuna", "ustc", "pypi", ...)
    QMap<QString, QString> sha256;   // "micromamba-linux-64", "libreoffice-linux-64"
    static WorkEnvironmentSourceSettings defaults();
    /// The defaults with the stored preference laid over them.
    static WorkEnvironmentSourceSettings load();
};

/// The sources of a kind, in their fixed order.
std::vector<WorkEnvironmentSource> workEnvironmentSources(const WorkEnvironmentSourceSettings &settings,
                                                          WorkEnvironmentSourceKind kind);
/// The micromamba archive for this platform; throws a StateError "没有适合 linux-64 的环境安装器"
/// when no digest is known for it.
PinnedArtifact micromambaArtifact(const WorkEnvironmentSourceSettings &settings);
/// The LibreOffice deb bundle; throws a StateError when no digest is known for it.
PinnedArtifact libreOfficeArtifact(const WorkEnvironmentSourceSettings &settings);

/// Probes every source at once (GET with "Range: bytes=0-131071", 8 s for the head and for
/// each chunk, at most 131,072 bytes read); results in input order. Never fails; `closed`
/// being raised ends running probes as not ok.
QCoro::Task<std::vector<SourceProbeResult>> probeWorkEnvironmentSources(QNetworkAccessManager &client,
                                                                        std::vector<WorkEnvironmentSource> sources,
                                                                        AbortSignal *closed);
/// Reachable sources by latency (the official one first when at most 200 ms slower than the
/// fastest), then the unreachable ones in input order.
std::vector<WorkEnvironmentSource> rankWorkEnvironmentSources(const std::vector<SourceProbeResult> &results);
/// "id 95ms" or "id 不可用".
QString probeEntryText(const SourceProbeResult &result);

}  // namespace tl
