#pragma once
// The search engine that runs the ripgrep executable, one child process per call (two when a
// run is retried single-threaded). Each run is bounded by a time-out and an output cap and is
// killed, with its whole process group, when the caller's abort signal fires.
#include "services/search/search_types.h"

#include <QByteArray>

#include <functional>

namespace tl {

class PathExclusion;

class RipgrepSearchEngine : public SearchEngine {
public:
    struct ProcessResult {
        int exitCode = 0;
        QByteArray stdoutBytes;  // UTF-8 as ripgrep wrote it
        QString stderrText;
        bool overflowed = false;
        bool timedOut = false;
        bool aborted = false;
        bool enough = false;  // stopped because the caller had read all it needs
    };
    /// Told the standard output collected so far after each chunk (and an empty one when a run
    /// starts); true stops the run, which then counts as finished with the output's whole lines.
    using EnoughOutput = std::function<bool(const QByteArray &collected)>;

    RipgrepSearchEngine(QString rgPath, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                        qint64 maxOutputBytes = 20971520);

    QCoro::Task<GlobResult> glob(GlobRequest request) override;
    QCoro::Task<GrepResult> grep(GrepRequest request) override;
    bool usesRipgrep() const override { return true; }

    const QString &rgPath() const { return _rgPath; }

    /// The grep arguments before the search target.
    static QStringList buildArgs(const GrepRequest &request, const QStringList &includeGlobs, bool singleFile);
    static QString dropLastLine(const QString &text);
    static bool isEagain(const QString &stderrText);

    QCoro::Task<ProcessResult> runRipgrep(QStringList args, AbortSignalPtr signal, QString workingDirectory,
                                          bool singleThread = false, EnoughOutput enough = {}) const;

private:
    QCoro::Task<ProcessResult> runWithRetry(QStringList args, AbortSignalPtr signal, QString workingDirectory,
                                            EnoughOutput enough = {}) const;

    QString _rgPath;
    std::chrono::milliseconds _timeout;
    qint64 _maxOutputBytes;
};

}  // namespace tl
