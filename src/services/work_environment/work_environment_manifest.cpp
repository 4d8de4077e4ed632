/*
 * Supplies the fixed tables of commands and packages that make up the work environment, and
 * computes the paths, variables and shell text needed to use them. Nothing here reads the disk or
 * starts a process: results depend on the arguments and on constant tables built at first use. The
 * folder layout under the root feeds both the variable overlay and the shell prelude, which share
 * one list of binary folders. The overlay needs a micromamba root chosen beforehand, and the
 * prelude takes the finished overlay as input.
 */
#include "services/work_environment/work_environment_manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace tl {
namespace {

// Lower-cases the name and folds each run of hyphens, underscores and dots into one hyphen, so
// "Foo__Bar.baz" becomes "foo-bar-baz" and different spellings of one distribution compare equal.
QString normalizedDistribution(const QString &name) {
    static const QRegularExpression separators(QStringLiteral("[-_.]+"));
    return name.toLower().replace(separators, QStringLiteral("-"));
}

bool isAscii(const QString &text) {
    for (const QChar c : text)
        if (c.unicode() >= 128) return false;
    return true;
}

}  // namespace

QString toString(WorkEnvironmentComponentGroup group) {
    // Indexed by the enum's numeric value, so the order must follow the enumerators and a new
    // group needs an entry here too.
    static const char *names[] = {"runtime", "commands", "documents", "archive"};
    return QStringLiteral("WorkEnvironmentComponentGroup.") + QLatin1String(names[int(group)]);
}

const std::vector<WorkEnvironmentComponentSpec> &workEnvironmentCatalogue() {
    using G = WorkEnvironmentComponentGroup;
    static const std::vector<WorkEnvironmentComponentSpec> catalogue = {
        {"python", "Python", G::runtime},      {"pip", "pip", G::runtime},         {"uv", "uv", G::runtime},
        {"node", "Node.js", G::runtime},       {"npm", "npm", G::runtime},         {"npx", "npx", G::runtime},
        {"git", "Git", G::commands},           {"curl", "curl", G::commands},      {"jq", "jq", G::commands},
        {"rg", "ripgrep", G::commands},        {"pwsh", "PowerShell", G::commands}, {"pandoc", "Pandoc", G::documents},
        {"pdftoppm", "pdftoppm", G::documents}, {"pdftotext", "pdftotext", G::documents}, {"qpdf", "qpdf", G::documents},
        {"soffice", "LibreOffice", G::documents}, {"7z", "7-Zip", G::archive},
    };
    return catalogue;
}

QStringList workEnvironmentToolKeys() {
    QStringList keys;
    // Keeps catalogue order and leaves out LibreOffice, which is also absent from the conda
    // package list.
    for (const auto &spec : workEnvironmentCatalogue())
        if (spec.key != QStringLiteral("soffice")) keys << spec.key;
    return keys;
}

QStringList workEnvironmentKeysFor(const QString &key) {
    if (key == QStringLiteral("7z")) return {QStringLiteral("7z"), QStringLiteral("7zz")};
    return {key};
}

QStringList workEnvironmentCondaPackagesFor() {
    // Package names differ from command keys: nodejs brings node, npm and npx, while poppler
    // brings pdftoppm and pdftotext.
    return {"python=3.12", "pip", "uv", "nodejs=22", "git", "curl", "pandoc",
            "poppler", "qpdf", "ripgrep", "7zip", "powershell", "gojq"};
}

const std::vector<std::pair<QString, QString>> &workEnvironmentPythonPackages() {
    // Each pair holds the distribution name to look for, then the requirement to install, which
    // may carry extras as markitdown's does.
    static const std::vector<std::pair<QString, QString>> packages = {
        {"python-docx", "python-docx"}, {"openpyxl", "openpyxl"},   {"pandas", "pandas"},
        {"markitdown", "markitdown[docx,pdf,pptx,xlsx]"},             {"Pillow", "Pillow"},
        {"defusedxml", "defusedxml"},   {"lxml", "lxml"},           {"pypdf", "pypdf"},
        {"pdfplumber", "pdfplumber"},   {"reportlab", "reportlab"}, {"pdf2image", "pdf2image"},
        {"requests", "requests"},       {"httpx", "httpx"},         {"beautifulsoup4", "beautifulsoup4"},
    };
    return packages;
}

const QStringList &workEnvironmentNpmPackages() {
    static const QStringList packages = {"docx", "pptxgenjs", "react-icons", "react", "react-dom", "sharp"};
    return packages;
}

QStringList missingWorkEnvironmentPythonPackages(const QStringList &installed) {
    QSet<QString> have;
    for (const QString &name : installed) have.insert(normalizedDistribution(name));
    QStringList missing;
    // Matches on the name but returns the requirement: without markitdown installed, the result
    // holds "markitdown[docx,pdf,pptx,xlsx]". An empty input yields the whole list.
    for (const auto &[name, requirement] : workEnvironmentPythonPackages())
        if (!have.contains(normalizedDistribution(name))) missing << requirement;
    return missing;
}

QString workEnvironmentPath(const QString &root, const QString &relative) {
    return QDir::cleanPath(root + u'/' + relative);
}

QStringList workEnvironmentBinPaths(const QString &root) {
    QStringList out;
    // Order is precedence, since a shell takes the first match on PATH.
    for (const char *relative : {"bin", "python/bin", "npm/node_modules/.bin", "npm/bin", "tools/bin", "tools/powershell",
                                 "libreoffice/program"})
        out << workEnvironmentPath(root, QLatin1String(relative));
    return out;
}

QStringList workEnvironmentToolCandidates(const QString &root, const QString &name) {
    // Candidates come in order of preference and are not checked for existence; the caller has to
    // do that.
    QStringList out = {workEnvironmentPath(root, QStringLiteral("tools/bin/") + name),
                       workEnvironmentPath(root, QStringLiteral("bin/") + name)};
    if (name == QStringLiteral("pwsh")) out << workEnvironmentPath(root, QStringLiteral("tools/powershell/pwsh"));
    return out;
}

// Prefers the folder inside the root, and moves elsewhere only when that path has non-ASCII
// characters. If no candidate qualifies either, the non-ASCII path is still returned.
QString workEnvironmentMambaRoot(const QString &root, const QStringList &candidates) {
    const QString fallback = workEnvironmentPath(root, QLatin1String(WorkEnvironmentLayout::mamba));
    if (isAscii(fallback)) return fallback;
    // Eight hex digits of the root's SHA-1 give a root the same folder on every call and keep
    // different roots apart under a shared candidate.
    const QString suffix =
        QString::fromLatin1(QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    for (const QString &candidate : candidates) {
        // The empty check is needed because isAscii accepts empty text, which would put the folder
        // directly under "/".
        if (candidate.isEmpty() || !isAscii(candidate)) continue;
        return QDir::cleanPath(candidate + QStringLiteral("/TolvaneEngine/mamba-") + suffix);
    }
    return fallback;
}

EnvironmentMap workEnvironmentVariables(const QString &root, const QString &mambaRoot, const QString &path) {
    EnvironmentMap out;
    out.merge(QStringLiteral("PATH"), mergeWorkEnvironmentPath(workEnvironmentBinPaths(root), path));
    out.merge(QStringLiteral("NODE_PATH"), workEnvironmentPath(root, QLatin1String(WorkEnvironmentLayout::npmModules)));
    out.merge(QStringLiteral("npm_config_prefix"), workEnvironmentPath(root, QLatin1String(WorkEnvironmentLayout::npm)));
    out.merge(QStringLiteral("VIRTUAL_ENV"), workEnvironmentPath(root, QLatin1String(WorkEnvironmentLayout::venv)));
    out.merge(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    // Passed in rather than derived from the root, because the chosen folder may lie outside it.
    out.merge(QStringLiteral("MAMBA_ROOT_PREFIX"), mambaRoot);
    out.merge(QStringLiteral("CONDA_PREFIX"), workEnvironmentPath(root, QLatin1String(WorkEnvironmentLayout::tools)));
    return out;
}

QString workEnvironmentPosixQuote(const QString &text) {
    QString quoted = text;
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString workEnvironmentShellPrelude(const QString &root, const EnvironmentMap &overlay) {
    if (overlay.isEmpty()) return {};
    QStringList parts;
    // Our folders are quoted literally, but $PATH stays in double quotes so the shell expands its
    // own current value when the prelude runs.
    parts << QStringLiteral("export PATH=") + workEnvironmentPosixQuote(workEnvironmentBinPaths(root).join(u':')) +
                 QStringLiteral(":\"$PATH\"");
    for (const auto &[name, value] : overlay.entries()) {
        // The overlay's PATH is a value fixed when it was built; exporting it would overwrite the
        // line above and lose the shell's own entries.
        if (name == QStringLiteral("PATH")) continue;
        const QString assignment = name + u'=' + workEnvironmentPosixQuote(value);
        // A virtual environment or conda prefix the shell already has wins over ours.
        if (name == QStringLiteral("VIRTUAL_ENV") || name == QStringLiteral("CONDA_PREFIX"))
            parts << QStringLiteral("if [ -z \"$%1\" ]; then export %2; fi").arg(name, assignment);
        else
            parts << QStringLiteral("export ") + assignment;
    }
    // Must come last: by now VIRTUAL_ENV is either the shell's own or ours, and its bin folder has
    // to go ahead of the folders prepended first.
    parts << QStringLiteral("if [ -n \"$VIRTUAL_ENV\" ]; then export PATH=\"$VIRTUAL_ENV/bin:$PATH\"; fi");
    return parts.join(QStringLiteral("; "));
}

}  // namespace tl
