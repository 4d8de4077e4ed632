/*
 * Gives the deployment tests local sources to download from, with artifacts built on the spot so
 * that their bytes and hashes are known to the test. The archive builders lay files out in a
 * temporary folder, pack them with tar or ar and return or write the result; a test then hands the
 * bytes to RouteServer::set and their sha256Of to the source settings. writePythonIndex fills a
 * folder that RouteServer::serveFolder exposes, while NpmRegistry runs its registry as a separate
 * process. RouteServer answers from the event loop of its own thread, so a test has to keep that
 * loop turning while it waits for a download. Failures of helper programs are recorded through
 * gtest, so these functions belong inside a running test.
 */
#pragma once
// Loopback stand-ins for the work environment's sources: an HTTP server whose answers (status,
// body, delay) are set per path, small pinned archives (a micromamba package holding a stand-in
// script, a LibreOffice deb bundle), a Python package index of tiny wheels, and the stand-in
// tools that cannot be had here (micromamba, uv, pwsh, LibreOffice).
#include "support/test_paths.h"
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <optional>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "services/work_environment/work_environment_manifest.h"
#include "support/archive_writer.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/test_helpers.h"
#include "utils/json.h"

namespace tl::test {

// Looks up its tables afresh for each request, so a test may change a route between two steps and
// the next request sees it. It needs a running event loop: a blocking call such as runHelper on
// the same thread holds back the answers until it returns.
class RouteServer : public QObject {
public:
    // Tests fill this by position, as in {200, bytes, 30} for a 30 ms delay, so the order of the
    // fields is part of its use.
    struct Answer {
        int status = 200;
        QByteArray body;
        int delayMs = 0;
        QByteArray contentType = "application/octet-stream";
    };

    RouteServer() {
        // Port 0 lets the system choose a free port, so that parallel test runs do not collide;
        // base() reads back the chosen one.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // takes them until none is left.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // The server owns its sockets and would keep them until its own end; this frees
                // each one as soon as it disconnects.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                readHttpRequests(socket, [this, socket](const HttpWireMessage &request) { serve(socket, request); });
            }
        });
    }
    // Has no slash at the end, because the route paths begin with one.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    void set(const QString &path, Answer answer) { _routes.insert(path, std::move(answer)); }
    /// Answers every path below `prefix` from the files under `folder` (a folder path lists
    /// its files as links, the way a simple package index does).
    void serveFolder(const QString &prefix, const QString &folder) { _folders.insert(prefix, folder); }
    // Paths in order of arrival, without their query and including those answered with 404. A test
    // can clear the list and later check that it stayed empty to prove that nothing was
    // downloaded.
    QStringList requests;

private:
    void serve(QTcpSocket *socket, const HttpWireMessage &request) {
        // Routes match without the query: "/a/b?x=1" is looked up and recorded as "/a/b".
        const QString path = QString::fromLatin1(request.target).section(u'?', 0, 0);
        requests << path;
        const Answer answer = lookup(path);
        // Captures the answer by value, since a delayed reply runs after serve() has returned and
        // a later set() must not change it.
        auto reply = [socket, answer] {
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: " + answer.contentType +
                          "\r\nContent-Length: " +
                          QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
            // Qt closes the socket only after the pending bytes are written, so a large body still
            // arrives whole. Each connection carries one answer, as the Connection header
            // announces.
            socket->disconnectFromHost();
        };
        // With the socket as the timer's context, the reply is dropped if the client hangs up and
        // the socket is deleted during the delay.
        if (answer.delayMs > 0) QTimer::singleShot(answer.delayMs, socket, reply);
        else reply();
    }
    Answer lookup(const QString &path) const {
        // An exact route wins over a folder. The tests use this to answer
        // "/pypi-tuna/simple/pip/", for which the index folder holds nothing, while the same
        // prefix serves the wheels.
        if (_routes.contains(path)) return _routes.value(path);
        for (auto it = _folders.begin(); it != _folders.end(); ++it) {
            if (!path.startsWith(it.key())) continue;
            // With the prefix "/pypi-tuna/simple/", the path "/pypi-tuna/simple/pandas/" becomes
            // "<folder>/pandas/", which is listed, and the same path with a wheel name after it
            // reads that file.
            const QString local = it.value() + u'/' + path.mid(it.key().size());
            if (QFileInfo(local).isDir()) {
                QByteArray html = "<html><body>\n";
                // The links are bare file names, so a client resolves them against the requested
                // path, which therefore has to end in a slash. Subfolders are not listed.
                for (const QString &name : QDir(local).entryList(QDir::Files))
                    html += "<a href=\"" + name.toUtf8() + "\">" + name.toUtf8() + "</a>\n";
                // pip accepts an index page only with a content type it knows, so the default for
                // binary data would not do here.
                return {200, html + "</body></html>\n", 0, "text/html"};
            }
            QFile file(local);
            if (file.open(QIODevice::ReadOnly)) return {200, file.readAll()};
        }
        return {404, "not found"};
    }
    QTcpServer _server;
    QHash<QString, Answer> _routes;
    QHash<QString, QString> _folders;
};

inline QString sha256Of(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Searches the system folders before the PATH, so a wrapper of the same name placed early on the
// PATH is not chosen. The result is empty when the tool is found nowhere.
inline QString systemTool(const QString &name) {
    const QString found = QStandardPaths::findExecutable(name, {"/usr/bin", "/bin", "/usr/local/bin"});
    return found.isEmpty() ? QStandardPaths::findExecutable(name) : found;
}

/// Runs a helper program to its end; its output when it succeeded.
inline QByteArray runHelper(const QString &program, const QStringList &arguments, const QString &cwd = {}) {
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    // Merging the channels puts what the program wrote to stderr into the failure message, and
    // also into the returned bytes.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    p.waitForFinished(120000);
    const QByteArray out = p.readAll();
    // ADD_FAILURE marks the test as failed without leaving it, so the caller still gets the output
    // and goes on.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << " failed: " << out.toStdString();
    return out;
}

// A file that cannot be opened gives the same empty result as an empty file.
inline QByteArray readBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void makeExecutable(const QString &path) {
    // Adds the execute bits to the permissions already there, so the file has to exist first.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

/// The stand-in micromamba: "--version", "list --json" and "create"/"install" of the baseline
/// packages, which links the machine's real python, node, npm, npx, git, curl and rg into the
/// prefix and writes small scripts for the tools not to be had here. A file "slow-tools" in
/// the root makes an install wait (in a grandchild named after the file's text) first; one
/// named "hold-tools" holds it until the file is removed.
inline QByteArray standInMicromamba() {
    // The raw string needs its own delimiter because the script contains )" itself. The script
    // cuts a spec at its first "=", so "name=1.2" is recorded as "name" in conda-meta/installed,
    // which "list" prints later. It fetches the channel's repodata before it creates the prefix,
    // so an unreachable channel leaves no packages recorded. Each install appends a line to
    // conda-meta/history, which shows a test whether a second deployment installed something.
    QByteArray script = R"SH(#!/bin/bash
if [ "$1" = "--version" ]; then echo "micromamba 2.3.3-standin"; exit 0; fi
prefix=""; cmd=""; channel=""; pkgs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-rc|--yes|--override-channels|--json) ;;
    --root-prefix) shift ;;
    --prefix) shift; prefix="$1" ;;
    -c) shift; channel="$1" ;;
    list|create|install) cmd="$1" ;;
    *) pkgs+=("$1") ;;
  esac
  shift
done
if [ "$cmd" = list ]; then
  printf '['; sep=''
  for n in $(cat "$prefix/conda-meta/installed" 2>/dev/null); do printf '%s{"name":"%s"}' "$sep" "$n"; sep=','; done
  printf ']\n'; exit 0
fi
root="$(dirname "$prefix")"
if [ -f "$root/slow-tools" ]; then bash -c 'sleep 300; :' "standin-$(cat "$root/slow-tools")" & wait; fi
while [ -f "$root/hold-tools" ]; do sleep 0.2; done
@CURL@ -fsS "$channel/noarch/repodata.json.zst" >/dev/null || { echo "channel unreachable: $channel" >&2; exit 1; }
mkdir -p "$prefix/bin" "$prefix/conda-meta"
echo "+ $cmd -c $channel ${pkgs[*]}" >> "$prefix/conda-meta/history"
standin() { printf '#!/bin/sh\necho "%s 1.0-standin"\n' "$1" > "$prefix/bin/$1"; chmod +x "$prefix/bin/$1"; }
for spec in "${pkgs[@]}"; do
  name="${spec%%=*}"
  echo "$name" >> "$prefix/conda-meta/installed"
  case "$name" in
    python) ln -sf @PYTHON@ "$prefix/bin/python" ;;
    nodejs) ln -sf @NODE@ "$prefix/bin/node"; ln -sf @NPM@ "$prefix/bin/npm"; ln -sf @NPX@ "$prefix/bin/npx" ;;
    git) ln -sf @GIT@ "$prefix/bin/git" ;;
    curl) ln -sf @CURL@ "$prefix/bin/curl" ;;
    ripgrep) ln -sf @RG@ "$prefix/bin/rg" ;;
    pip) ;;
    uv) cat > "$prefix/bin/uv" <<'UV'
#!/bin/sh
if [ "$1" = "--version" ]; then echo "uv 0.0.0-standin"; exit 0; fi
shift 2
py="$2"; shift 2
exec "$py" -m pip install --disable-pip-version-check "$@"
UV
        chmod +x "$prefix/bin/uv" ;;
    poppler) standin pdftoppm; standin pdftotext ;;
    7zip) standin 7z ;;
    powershell) standin pwsh ;;
    *) standin "$name" ;;
  esac
done
)SH";
    // The tools are written in as paths found now, so the links do not depend on the PATH the
    // script later runs with. replace() changes each occurrence, and @CURL@ has more than one.
    script.replace("@CURL@", systemTool("curl").toUtf8());
    script.replace("@PYTHON@", QByteArray("/usr/bin/python3"));
    script.replace("@NODE@", systemTool("node").toUtf8());
    script.replace("@NPM@", systemTool("npm").toUtf8());
    script.replace("@NPX@", systemTool("npx").toUtf8());
    script.replace("@GIT@", systemTool("git").toUtf8());
    script.replace("@RG@", systemTool("rg").toUtf8());
    return script;
}

/// A bzip2 tar holding `entry` with the given bytes (and a decoy of another name first).
inline QByteArray tarBz2With(const QString &entry, const QByteArray &bytes) {
    QTemporaryDir dir;
    writeFile(dir.filePath("info/index.json"), "{}");
    writeFile(dir.filePath(entry), bytes);
    makeExecutable(dir.filePath(entry));
    // Packing "info" first makes a reader find the entry by its name rather than take the first
    // file.
    runHelper("tar", {"-cjf", dir.filePath("out.tar.bz2"), "-C", dir.path(), "info", entry});
    QFile f(dir.filePath("out.tar.bz2"));
    f.open(QIODevice::ReadOnly);
    // The bytes are read before the return because the temporary folder is deleted with `dir`.
    return f.readAll();
}

/// Writes a .deb at `path` whose data archive holds the entries of a JSON list, as
/// writeTarArchive takes them.
inline void writeDeb(const QString &path, const QByteArray &entriesJson) {
    QTemporaryDir work;
    writeTarArchive(work.filePath("data.tar.gz"), entriesJson);
    writeTarArchive(work.filePath("control.tar.gz"),
                    R"([{"name": "./control", "type": "file",
                         "text": "Package: standin\nVersion: 1\nArchitecture: amd64\nMaintainer: t\nDescription: t\n"}])");
    // The deb format wants this member first, which is why it also leads the list given to ar.
    writeFile(work.filePath("debian-binary"), "2.0\n");
    // "ar r" updates an archive that already exists, so an old file would keep its other members.
    QFile::remove(path);
    // ar runs inside the work folder to store plain member names; the target has to be absolute
    // because a relative path would resolve there instead.
    runHelper("ar", {"rc", QFileInfo(path).absoluteFilePath(), "debian-binary", "control.tar.gz", "data.tar.gz"}, work.path());
}

/// A LibreOffice bundle (a tar.gz of two debs) whose program folder holds a stand-in
/// "soffice" and "soffice.bin".
inline QByteArray libreOfficeBundle() {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("LibreOffice_26.2.6_Linux_x86-64_deb/DEBS"));
    const QString debs = dir.filePath("LibreOffice_26.2.6_Linux_x86-64_deb/DEBS");
    // JSON has no octal numbers: mode 493 is 0755, which lets the unpacked soffice run. The text
    // it echoes is the source of the version "LibreOffice 26.2.6" that the manager test expects.
    writeDeb(debs + "/libreoffice26.2-core.deb",
             R"([{"name": "./opt/libreoffice26.2/program/soffice", "type": "file", "mode": 493,
                  "text": "#!/bin/sh\necho 'LibreOffice 26.2.6 standin'\n"},
                 {"name": "./opt/libreoffice26.2/program/soffice.bin", "type": "file", "mode": 493, "text": "bin"}])");
    writeDeb(debs + "/libreoffice26.2-desktop.deb",
             R"([{"name": "./usr/local/bin/libreoffice26.2", "type": "symlink", "target": "/opt/libreoffice26.2/program/soffice"}])");
    runHelper("tar", {"-czf", dir.filePath("bundle.tar.gz"), "-C", dir.path(), "LibreOffice_26.2.6_Linux_x86-64_deb"});
    QFile f(dir.filePath("bundle.tar.gz"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

/// A simple package index of tiny pure-Python wheels, one per baseline distribution, each
/// giving the module that the validation imports; `folder` gets "<normalised name>/<wheel>".
inline void writePythonIndex(const QString &folder) {
    // A hyphen separates the fields of a wheel's name, so "python-docx" gets the folder
    // python-docx but the file python_docx-1.0-py3-none-any.whl. The metadata names no
    // dependencies, so pip asks the index for nothing further. Module names may differ from the
    // distribution: Pillow provides PIL and beautifulsoup4 provides bs4.
    const char *script = R"PY(
import os, sys, zipfile
root = sys.argv[1]
dists = {'python-docx': 'docx', 'openpyxl': 'openpyxl', 'pandas': 'pandas', 'markitdown': 'markitdown',
         'Pillow': 'PIL', 'defusedxml': 'defusedxml', 'lxml': 'lxml', 'pypdf': 'pypdf', 'pdfplumber': 'pdfplumber',
         'reportlab': 'reportlab', 'pdf2image': 'pdf2image', 'requests': 'requests', 'httpx': 'httpx',
         'beautifulsoup4': 'bs4'}
for dist, module in dists.items():
    norm = dist.lower().replace('_', '-').replace('.', '-')
    wheel_name = dist.replace('-', '_')
    os.makedirs(os.path.join(root, norm), exist_ok=True)
    path = os.path.join(root, norm, f'{wheel_name}-1.0-py3-none-any.whl')
    info = f'{wheel_name}-1.0.dist-info'
    with zipfile.ZipFile(path, 'w') as z:
        z.writestr(f'{module}/__init__.py', 'STANDIN = True\n')
        z.writestr(f'{info}/METADATA', f'Metadata-Version: 2.1\nName: {dist}\nVersion: 1.0\n')
        z.writestr(f'{info}/WHEEL', 'Wheel-Version: 1.0\nGenerator: standin\nRoot-Is-Purelib: true\nTag: py3-none-any\n')
        z.writestr(f'{info}/RECORD', f'{module}/__init__.py,,\n{info}/METADATA,,\n{info}/WHEEL,,\n{info}/RECORD,,\n')
)PY";
    // With "-c" the folder arrives as sys.argv[1], so its path needs no quoting inside the script.
    runHelper("/usr/bin/python3", {"-c", QString::fromLatin1(script), folder});
}

inline QString verdaccioPath() {
    return tl::test::sourceDir() + QStringLiteral("/tests/plugin_system/npm_registry/node_modules/verdaccio/bin/verdaccio");
}

// A real npm registry with the six baseline packages as small stand-ins.
class NpmRegistry {
public:
    // Works in a fixed order: config, server, user, token, packages. It returns false when
    // verdaccio is absent, no port comes up or no token is given; a failed publish is reported by
    // runHelper instead and still ends in true.
    bool start(const QString &folder) {
        if (!QFileInfo::exists(verdaccioPath())) return false;
        // Without uplinks a package that was not published here is not fetched from the public
        // registry. Publishing needs a logged-in user, hence the account created below.
        writeFile(folder + "/config.yaml",
                  "storage: " + folder.toUtf8() + "/storage\nauth:\n  htpasswd:\n    file: " + folder.toUtf8() +
                      "/htpasswd\n    max_users: 10\nuplinks: {}\npackages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
                      "log: { type: stdout, format: pretty, level: warn }\n");
        port = listenOnFreeLoopbackPort(server, [&](quint16 free) {
            return server.start("node", {verdaccioPath(), "--config", folder + "/config.yaml", "--listen", QStringLiteral("127.0.0.1:%1").arg(free)});
        }, 30000);
        if (!port) return false;
        url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
        QNetworkAccessManager http;
        // This PUT is how npm's own login creates a user, and its answer carries the token. `url`
        // already ends in a slash, so the path starts without one.
        QNetworkRequest request(QUrl(url + "-/user/org.couchdb.user:tester"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = http.put(request, R"({"name":"tester","password":"workenv-test-pass"})");
        // The reply can only finish while the event loop runs, so the wait has to spin it rather
        // than block.
        spinUntil([&] { return reply->isFinished(); }, 15000);
        const auto body = parseJson(reply->readAll());
        reply->deleteLater();
        if (!body || !body->contains("token")) return false;
        // npm ties a token to a registry by host, port and path, so this key has to match `url`
        // without its scheme.
        writeFile(folder + "/npmrc", QStringLiteral("//127.0.0.1:%1/:_authToken=").arg(port).toUtf8() +
                                         QByteArray::fromStdString((*body)["token"].get<std::string>()) + "\n");
        // Publishes from the list that the product itself provides, so a package added there is
        // published here as well.
        for (const QString &name : workEnvironmentNpmPackages()) {
            const QString package = folder + "/pkg/" + name;
            writeFile(package + "/package.json", R"({"name":")" + name.toUtf8() + R"(","version":"1.0.0","main":"index.js"})");
            writeFile(package + "/index.js", "module.exports = 'standin';\n");
            // npm publishes the folder it runs in, hence the working directory. The separate user
            // config supplies the token and keeps the developer's own npmrc out.
            runHelper("npm", {"publish", "--userconfig", folder + "/npmrc", "--registry", url, "--ignore-scripts"}, package);
        }
        return true;
    }
    LoopbackServerProcess server;
    quint16 port = 0;
    // Ends in a slash; the manager test chops it off because the host settings have none.
    QString url;
};

}  // namespace tl::test
