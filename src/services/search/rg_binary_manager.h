#pragma once
// Finds and checks the ripgrep executable once per process and decides which search engine
// every new tool gets: the ripgrep engine when the executable is ready, else the built-in one.
#include "services/search/search_types.h"

namespace tl {

/// Built once for the process by the composition, which hands its engines to the search tools.
class RgBinaryManager {
public:
    RgBinaryManager() = default;

    /// Installs (from a shipped asset) or finds the executable and verifies it, once. Never fails:
    /// on any problem `rgPath` simply stays absent.
    QCoro::Task<void> ensureReady();
    /// A ripgrep engine bound to `rgPath` when present (20 s, 20 MiB), else the built-in engine.
    SearchEnginePtr createEngine() const;

    const std::optional<QString> &rgPath() const { return _rgPath; }
    /// The version the executable reported ("13.0.0"); empty when unknown. Version-dependent
    /// command-line choices are made from this one value.
    const QString &rgVersion() const { return _rgVersion; }

    /// The lowercase hexadecimal SHA-256 digest.
    static QString sha256Bytes(const QByteArray &bytes);
    /// Runs `path --version`; the version number when the output starts with "ripgrep ".
    static QCoro::Task<std::optional<QString>> verify(QString path);

private:
    QCoro::Task<std::optional<QString>> resolve();

    std::optional<QString> _rgPath;
    QString _rgVersion;
    bool _started = false;
};

}  // namespace tl
