// The work of a deployment between its first step and its inventory: micromamba, the conda
// tools, the Python and npm packages, LibreOffice and the validation, each filling only what is
// missing; and the verified downloads of the pinned files from their ranked sources.
#include "services/work_environment/work_environment_manager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_http.h"
#include "services/work_environment/work_environment_archives.h"
#include "utils/abort_signal.h"
#include "utils/atomic_file.h"

namespace tl {
namespace {

using namespace std::chrono;

constexpr qint64 downloadCap = 1073741824;  // 1 GiB
// Bounds the decompressed entry that readTarBz2Entry returns, not the size of the archive on disk:
// 256 << 20 is 268435456 bytes.
constexpr qint64 micromambaMaxBytes = qint64(256) << 20;  // the program is some tens of MB
// Limits each single wait in _download, for the response head and then for every further piece of
// the body. A slow transfer that keeps delivering data is not ended by it.
constexpr milliseconds downloadWait{120000};
// Twenty minutes for the whole unpack, looked at only between two entries.
constexpr seconds libreOfficeUnpackLimit{1200};

// Hashes through the device, so a large bundle is never held in memory as a whole. A file that
// cannot be opened gives an empty string, which cannot equal a 64-digit digest; the callers then
// treat it like a wrong file.
QString fileSha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QString messageOf(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromUtf8(e.what());
}

// The launcher alone is not enough, since it starts soffice.bin from its own folder. QFileInfo
// follows links, so a dangling link counts as absent.
bool sofficeUsable(const QString &soffice) {
    return QFileInfo(soffice).isFile() && QFileInfo::exists(QFileInfo(soffice).absolutePath() + QStringLiteral("/soffice.bin"));
}

// Turns the JSON list printed by micromamba or pip into package names. Items without a text "name"
// are passed over: [{"name":"git"},{"x":1}] gives just "git". Output that is no list throws,
// because reading it as "nothing installed" would start a full install.
QStringList jsonNames(const QString &output, const QString &what) {
    const std::optional<Json> list = parseJson(output.toUtf8());
    if (!list || !list->is_array()) throw StateError(what + QStringLiteral(" 的输出不是 JSON 列表"));
    QStringList names;
    for (const Json &item : *list)
        if (item.is_object() && item.contains("name") && item["name"].is_string()) names << fromStd(item["name"].get<std::string>());
    return names;
}

}  // namespace

// ---- sources ----

QCoro::Task<std::vector<WorkEnvironmentSource>> WorkEnvironmentManager::_rankedSources(WorkEnvironmentSourceKind kind) {
    // Read through a const iterator: QCoro moves out of a non-const entry named in co_return.
    if (const auto it = _sourceCache.constFind(int(kind)); it != _sourceCache.constEnd()) co_return it.value();
    // Measured once per kind and deployment: the result is cached below, and deploy() empties the
    // cache when it starts, so a later run measures the network anew.
    const auto results = co_await probeWorkEnvironmentSources(*_http, workEnvironmentSources(_sources, kind), _httpClosed.get());
    // Must come before the ranking is cached: cancel() aborts _httpClosed, and measurements cut
    // short by that say nothing about the sources.
    _checkCancelled();
    const auto ranked = rankWorkEnvironmentSources(results);
    QStringList entries;
    for (const auto &r : results) entries << probeEntryText(r);
    _log(sourceKindName(kind) + QStringLiteral(" 源测速：") + entries.join(QStringLiteral("，")) + QStringLiteral(" → 优先 ") +
         (ranked.empty() ? QString() : ranked.front().id));
    _sourceCache.insert(int(kind), ranked);
    co_return ranked;
}

// Runs the same command against one source after another, best ranked first, until one run
// succeeds. `argumentsFor` is a reference used across suspensions, so the caller has to keep the
// function alive until this task is done; the installer steps hold it in a local and await at
// once.
QCoro::Task<void> WorkEnvironmentManager::_withSources(WorkEnvironmentSourceKind kind, QString executable,
                                                       const std::function<QStringList(const WorkEnvironmentSource &)> &argumentsFor,
                                                       milliseconds timeout) {
    const auto sources = co_await _rankedSources(kind);
    if (sources.empty()) throw StateError(QStringLiteral("没有可用的下载源：") + sourceKindName(kind));
    std::exception_ptr last;
    for (const auto &source : sources) {
        const QStringList arguments = argumentsFor(source);
        // The outcome is kept and looked at outside the handler: a coroutine must not return
        // from inside a try block here (the compiler would destroy its parameters twice).
        std::exception_ptr failure;
        try {
            // With allowFailure false a non-zero exit code arrives here as a StateError, which is
            // what moves the loop on to the next source.
            co_await _run(executable, arguments, false, true, timeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) break;
        try {
            // Rethrown only to sort the failure by type. A cancellation and the two timeouts leave
            // the method; whatever else was thrown falls through to the next source.
            std::rethrow_exception(failure);
        } catch (const DeploymentCancelled &) {
            throw;
        } catch (const CommandTimeoutError &) {
            // A command that ran out of time would most likely do so again from another source.
            throw;
        } catch (const RequestTimeoutError &) {
            throw;
        } catch (...) {
        }
        last = failure;
        _checkCancelled();
        _log(source.id + QStringLiteral(" 失败，尝试下一个源"));
        // Compares addresses, which works only because `source` is a reference into `sources`; a
        // copy would never match. With sources A, B and C all failing, the caller gets the error
        // of C.
        if (&source == &sources.back()) std::rethrow_exception(last);
    }
}

// ---- downloads ----

QCoro::Task<QString> WorkEnvironmentManager::_download(QString url, QString fileName, QString sha256) {
    _checkCancelled();
    const QString folder = path(WorkEnvironmentLayout::downloads);
    QDir().mkpath(folder);
    const QString target = folder + u'/' + fileName;
    // toHex() in fileSha256 writes lower-case digits, so the expected digest is brought to the
    // same form before comparing.
    const QString expected = sha256.toLower();
    // A file left by an earlier deployment is reused without touching the network, but only after
    // its digest has been computed again. A damaged or outdated one is downloaded afresh.
    if (QFileInfo::exists(target) && fileSha256(target) == expected) co_return target;

    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are followed, except from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    ReplyPtr reply(_http->get(request));
    // Returns as soon as the status is known. Anything but 200 throws before a file is opened, so
    // an error page never reaches the disk.
    const int status = co_await awaitResponseHead(reply.get(), downloadWait, _httpClosed.get());
    if (status != 200) throw StateError(QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(": ") + url);

    // The body goes to a neighbouring .part file, and the final name is given only after the
    // digest matched. A transfer that breaks off leaves just the .part file, which the next
    // attempt truncates.
    const QString part = target + QStringLiteral(".part");
    {
        // The enclosing block closes the file before it is hashed below. While it is open, the
        // last bytes could still sit in the buffer of QFile and the digest would miss them.
        QFile out(part);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw StateError(QStringLiteral("无法写入 ") + part + QStringLiteral("：") + out.errorString());
        qint64 total = 0;
        for (;;) {
            // Reading comes before the test for the end, so data that arrived together with the
            // end of the reply is still written.
            const QByteArray chunk = reply->readAll();
            if (!chunk.isEmpty()) {
                _checkCancelled();
                total += chunk.size();
                // Tested before the write, so the file on disk never exceeds the cap: a total of
                // exactly 1073741824 bytes passes, one more throws.
                if (total > downloadCap) throw StateError(QStringLiteral("下载文件超过 1 GB：") + fileName);
                if (!writeAllBytes(out, chunk)) throw StateError(QStringLiteral("无法写入 ") + part + QStringLiteral("：") + fileErrorText(out));
            }
            // A finished reply may still hold unread bytes, hence both conditions.
            if (reply->isFinished() && reply->bytesAvailable() == 0) break;
            const ReplyWake wake = co_await waitForReplyActivity(reply.get(), downloadWait, _httpClosed.get());
            if (wake == ReplyWake::aborted) throw RequestAbortedError();
            if (wake == ReplyWake::timedOut) throw RequestTimeoutError(QStringLiteral("下载超时：") + url);
        }
        // A connection lost midway also ends as a finished reply, so the loop leaving normally
        // does not mean that the body is complete.
        if (reply->error() != QNetworkReply::NoError) throwRequestFailure(reply.get());
    }
    _checkCancelled();
    // Hashes what really lies on disk, not the chunks as they came in, so a write that went wrong
    // is noticed too.
    if (fileSha256(part) != expected) {
        QFile::remove(part);
        throw StateError(QStringLiteral("下载校验失败：") + fileName);
    }
    // QFile::rename does not replace an existing file, so an old target has to go first. It is
    // removed only now, when its verified successor is ready.
    QFile::remove(target);
    if (!QFile::rename(part, target)) throw StateError(QStringLiteral("无法写入 ") + target);
    co_return target;
}

// Measures the sources given for this one artifact, without the cache used by _rankedSources.
// Every source is held to the same artifact.sha256, so it makes no difference to the result which
// mirror delivers the file.
QCoro::Task<QString> WorkEnvironmentManager::_downloadPinned(PinnedArtifact artifact) {
    const auto results = co_await probeWorkEnvironmentSources(*_http, artifact.sources, _httpClosed.get());
    _checkCancelled();
    QStringList entries;
    for (const auto &r : results) entries << probeEntryText(r);
    _log(artifact.fileName + QStringLiteral(" 源测速：") + entries.join(QStringLiteral("，")));
    QString lastFailure;
    for (const auto &source : rankWorkEnvironmentSources(results)) {
        // Stays empty unless the download succeeds, which lets the co_return stand outside the try
        // block, for the reason given in _withSources.
        QString file;
        try {
            file = co_await _download(source.url, artifact.fileName, artifact.sha256);
        } catch (const DeploymentCancelled &) {
            throw;
        } catch (const std::exception &e) {
            lastFailure = messageOf(e);
        }
        if (!file.isEmpty()) co_return file;
        // cancel() aborts _httpClosed, so a cancellation can show up as a failed request. This
        // check turns it into DeploymentCancelled instead of going on to the next source.
        _checkCancelled();
        _log(source.id + QStringLiteral(" 下载失败，尝试下一个：") + lastFailure);
    }
    // Also reached when the ranking is empty; no source was tried then, and the message carries no
    // detail.
    throw StateError(QStringLiteral("所有下载源均失败：") + lastFailure);
}

// ---- installer steps ----

QCoro::Task<void> WorkEnvironmentManager::_bootstrapMamba() {
    const QString mamba = path(WorkEnvironmentLayout::micromamba);
    if (QFileInfo(mamba).isFile()) {
        const QStringList version = {QStringLiteral("--version")};
        // allowFailure is set so that a non-zero exit code is returned instead of thrown; the
        // program is then replaced by a fresh copy.
        const RunResult check = co_await _run(mamba, version, true);
        if (check.exitCode == 0) co_return;
    }
    const QString archive = co_await _downloadPinned(micromambaArtifact(_sources));
    const QString entry = QLatin1String(WorkEnvironmentLayout::micromamba);
    const std::optional<QByteArray> program = readTarBz2Entry(archive, entry, micromambaMaxBytes);
    if (!program) throw StateError(QStringLiteral("安装器归档缺少 ") + entry);
    QDir().mkpath(QFileInfo(mamba).absolutePath());
    QFile out(mamba);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || !writeAllBytes(out, *program))
        throw StateError(QStringLiteral("无法写入 ") + mamba + QStringLiteral("：") + fileErrorText(out));
    // Needed before the program is run: Linux refuses to execute a file that is still open for
    // writing.
    out.close();
    // Mode 0755; a newly created file has no execute bit.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                       QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QStringList version = {QStringLiteral("--version")};
    // Failure is not allowed this time, so a fresh program that does not run ends the deployment
    // here.
    co_await _run(mamba, version);
}

// Fills the conda prefix that the later steps take python, uv, npm and node from, so it has to run
// before them.
QCoro::Task<void> WorkEnvironmentManager::_installTools() {
    const QString mamba = path(WorkEnvironmentLayout::micromamba);
    const QString prefix = path(WorkEnvironmentLayout::tools);
    QStringList packages = workEnvironmentCondaPackagesFor();
    // The history file marks an existing conda prefix. It decides both whether installed packages
    // are listed and whether micromamba is told "install" or "create".
    const bool exists = QFileInfo::exists(path(WorkEnvironmentLayout::condaHistory));
    if (exists) {
        const QStringList list = {"--no-rc", "list", "--prefix", prefix, "--json"};
        const RunResult listed = co_await _run(mamba, list);
        const QStringList installed = jsonNames(listed.out, QStringLiteral("micromamba list"));
        // Compares names only, without the version: the part before the first '=' is taken, so a
        // spec "tool=1.2" counts as present when any version of "tool" is installed. A version
        // chosen by the user is therefore left alone.
        packages.removeIf([&](const QString &spec) { return installed.contains(spec.section(u'=', 0, 0)); });
    }
    if (!packages.isEmpty()) {
        const QString rootPrefix = mambaRootPrefix();
        const std::function<QStringList(const WorkEnvironmentSource &)> argumentsFor = [=](const WorkEnvironmentSource &source) {
            // --no-rc and --override-channels keep configuration files of the user out, so the
            // packages come from the source tried now and from no other channel.
            return QStringList{"--no-rc", "--root-prefix", rootPrefix, exists ? "install" : "create", "--prefix", prefix,
                               "--override-channels", "-c", source.url, "--yes"} + packages;
        };
        // The limit of 40 minutes holds for each source, not for the step as a whole.
        co_await _withSources(WorkEnvironmentSourceKind::conda, mamba, argumentsFor, seconds(2400));
    }
    const QString jq = path(WorkEnvironmentLayout::jq);
    if (!QFileInfo::exists(jq)) {
        QDir().mkpath(QFileInfo(jq).absolutePath());
        // The command jq is a copy of gojq under the other name. QFile::copy fails when the
        // destination exists, which the test above rules out.
        if (!QFile::copy(_tool(QStringLiteral("gojq")), jq)) throw StateError(QStringLiteral("无法写入 ") + jq);
    }
}

QCoro::Task<void> WorkEnvironmentManager::_installPythonPackages() {
    const QString python = path(WorkEnvironmentLayout::python);
    // The virtual environment is created once, from the python of the conda prefix. An existing
    // one is kept with whatever was added to it.
    if (!QFileInfo::exists(python)) {
        const QString base = _tool(QStringLiteral("python"));
        const QStringList venv = {"-m", "venv", path(WorkEnvironmentLayout::venv)};
        co_await _run(base, venv);
    }
    const QStringList list = {"-m", "pip", "list", "--format=json"};
    const RunResult listed = co_await _run(python, list);
    const QStringList missing = missingWorkEnvironmentPythonPackages(jsonNames(listed.out, QStringLiteral("pip list")));
    if (missing.isEmpty()) co_return;
    const QString uv = _tool(QStringLiteral("uv"));
    const std::function<QStringList(const WorkEnvironmentSource &)> argumentsFor = [=](const WorkEnvironmentSource &source) {
        QStringList arguments = {"pip", "install", "--python", python};
        // The official index is the default of uv, so only a mirror needs the option.
        if (!source.official) arguments << "--index-url" << source.url;
        return arguments + missing;
    };
    co_await _withSources(WorkEnvironmentSourceKind::pypi, uv, argumentsFor, seconds(1800));
}

QCoro::Task<void> WorkEnvironmentManager::_installNodePackages() {
    const QString prefix = path(WorkEnvironmentLayout::npm);
    QDir().mkpath(prefix);
    const QString manifest = prefix + QStringLiteral("/package.json");
    // An existing manifest is never rewritten, because npm records in it the packages the user
    // added.
    if (!QFileInfo::exists(manifest)) {
        const Json package = {{"name", "local-work-environment"}, {"version", "1.0.0"}, {"private", true}};
        QString failure;
        if (!writeJsonFileAtomic(manifest, package, &failure)) throw StateError(failure);
    }
    QStringList missing;
    // A package counts as installed when its own package.json lies in the module folder; its
    // version is not compared.
    for (const QString &name : workEnvironmentNpmPackages())
        if (!QFileInfo::exists(path(WorkEnvironmentLayout::npmModules) + u'/' + name + QStringLiteral("/package.json"))) missing << name;
    if (missing.isEmpty()) co_return;
    const QString npm = _tool(QStringLiteral("npm"));
    const std::function<QStringList(const WorkEnvironmentSource &)> argumentsFor = [=](const WorkEnvironmentSource &source) {
        QStringList arguments = {"install", "--prefix", prefix, "--no-audit", "--no-fund"};
        if (!source.official) arguments << "--registry" << source.url;
        return arguments + missing;
    };
    co_await _withSources(WorkEnvironmentSourceKind::npm, npm, argumentsFor, seconds(1800));
}

QCoro::Task<void> WorkEnvironmentManager::_installLibreOffice() {
    const QString soffice = path(WorkEnvironmentLayout::soffice);
    if (sofficeUsable(soffice)) co_return;
    const QString bundle = co_await _downloadPinned(libreOfficeArtifact(_sources));
    const QString installed = path(WorkEnvironmentLayout::libreOffice);
    // Makes sure there is a folder to move aside below, on a first installation too.
    QDir().mkpath(installed);
    // Created inside the environment root like the final folder, so that moving the unpacked tree
    // is normally a plain rename within one file system.
    QTemporaryDir temporary(path(WorkEnvironmentLayout::downloads) + QStringLiteral("/office-XXXXXX"));
    if (!temporary.isValid()) throw StateError(QStringLiteral("无法创建临时目录：") + temporary.errorString());
    temporary.setAutoRemove(true);  // removed on every path, after success too

    // The unpack reads and writes a large archive: it runs off the event loop.
    const QString into = temporary.path();
    // Carries the outcome out of the worker thread as a value: an error travels as text and is
    // thrown again as a StateError on this side.
    struct Unpacked {
        DebUnpackReport report;
        QString failure;
    };
    // Between entries it stops for a cancellation or once past its time limit.
    const QDeadlineTimer deadline(libreOfficeUnpackLimit);
    // The worker gets copies and this one atomic flag, and so touches no other member of the
    // manager.
    const std::atomic_bool *cancelled = &_cancelRequested;
    const QString timedOut = QStringLiteral("命令超时：") + QFileInfo(bundle).fileName();
    QFuture<Unpacked> unpacking = QtConcurrent::run([bundle, into, deadline, cancelled, timedOut] {
        const auto checkpoint = [&] {
            if (cancelled->load()) throw DeploymentCancelled();
            if (deadline.hasExpired()) throw StateError(timedOut);
        };
        try {
            return Unpacked{unpackDebBundle(bundle, into, checkpoint), {}};
        } catch (const std::exception &e) {
            return Unpacked{{}, messageOf(e)};
        }
    });
    const Unpacked unpacked = co_await unpacking;
    // Comes before the failure text so that a cancelled unpack leaves as DeploymentCancelled and
    // not as a StateError.
    _checkCancelled();
    if (!unpacked.failure.isEmpty()) throw StateError(unpacked.failure);
    const DebUnpackReport &report = unpacked.report;
    {
        // Written before the result is searched, so a bundle rejected below still leaves its list
        // of entries behind.
        QStringList log = report.written;
        for (const QString &skipped : report.skipped) log << QStringLiteral("skipped ") + skipped;
        writeFileAtomic(path(WorkEnvironmentLayout::libreOfficeLog), log.join(u'\n').toUtf8());
    }
    if (!report.skipped.isEmpty())
        _log(QStringLiteral("LibreOffice 解包跳过 %1 个不安全的条目").arg(report.skipped.size()));

    QStringList found;
    QDirIterator it(into, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Links are left out, since a package may carry further links named soffice next to the
        // real launcher, and those would spoil the count.
        if (!info.isSymLink() && info.isFile() && info.fileName().toLower() == QStringLiteral("soffice")) found << info.filePath();
    }
    // None or several launchers means the layout is not the expected one. Up to here the existing
    // installation has not been touched.
    if (found.size() != 1) throw StateError(QStringLiteral("LibreOffice 管理解包后未找到唯一的 soffice"));
    if (!sofficeUsable(found.front())) throw StateError(QStringLiteral("LibreOffice 解包不完整：缺少 soffice.bin"));

    // Goes up two levels, from the launcher to its folder and on to the installation:
    // /t/opt/office/program/soffice gives /t/opt/office.
    const QString installation = QFileInfo(QFileInfo(found.front()).absolutePath()).absolutePath();
    const QString previous = installed + QStringLiteral(".previous.") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
    // The old folder is moved aside rather than deleted, since a directory rename does not replace
    // a filled folder and the old one may have to come back.
    if (!QDir().rename(installed, previous)) throw StateError(QStringLiteral("无法移动 ") + installed);
    if (!QDir().rename(installation, installed)) {
        // Puts the previous folder back, so a failed move does not leave the place empty.
        QDir().rename(previous, installed);
        throw StateError(QStringLiteral("无法移动 ") + installation);
    }
    QDir(previous).removeRecursively();
    if (!sofficeUsable(soffice)) throw StateError(QStringLiteral("LibreOffice 安装后不可用：") + soffice);
}

// Starts the tools once instead of only looking for their files. The first one that fails throws
// and ends the deployment. Output is kept out of the log, but its end appears in the error text.
QCoro::Task<void> WorkEnvironmentManager::_validate() {
    const QString pythonCheck = QStringLiteral(
        "import docx, openpyxl, pandas, PIL, defusedxml, lxml, pypdf, pdfplumber, reportlab, pdf2image, markitdown; "
        "print(\"Python dependencies OK\")");
    const QString python = path(WorkEnvironmentLayout::python);
    const QStringList pythonArguments = {QStringLiteral("-c"), pythonCheck};
    co_await _run(python, pythonArguments, false, false);
    QStringList quoted;
    // Builds a JavaScript array from the names: a and b become ["a","b"], and each is loaded with
    // require().
    for (const QString &name : workEnvironmentNpmPackages()) quoted << u'"' + name + u'"';
    const QString nodeCheck =
        QStringLiteral("for (const n of [") + quoted.join(u',') + QStringLiteral("]) require(n); console.log(\"Node dependencies OK\")");
    const QString node = _tool(QStringLiteral("node"));
    const QStringList nodeArguments = {QStringLiteral("-e"), nodeCheck};
    co_await _run(node, nodeArguments, false, false);
    const std::pair<const char *, const char *> checks[] = {
        {"uv", "--version"},   {"pandoc", "--version"}, {"pdftoppm", "-v"},     {"pdftotext", "-v"},
        {"qpdf", "--version"}, {"git", "--version"},    {"curl", "--version"},  {"jq", "--version"},
        {"rg", "--version"},   {"npm", "--version"},    {"npx", "--version"},   {"pwsh", "--version"},
    };
    for (const auto &[name, argument] : checks) {
        const QString tool = _tool(QLatin1String(name));
        const QStringList arguments = {QLatin1String(argument)};
        co_await _run(tool, arguments, false, false);
    }
    // Either 7z or 7zz will do, so this tool cannot stand in the table above.
    const std::optional<QString> archiver = _findArchiveTool();
    if (!archiver) throw StateError(QStringLiteral("工作环境缺少 7zip"));
    const QStringList information = {QStringLiteral("i")};
    co_await _run(*archiver, information, false, false);
}

}  // namespace tl
