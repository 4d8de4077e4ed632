#include "app/chat/cc_chat_row_text.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace tl {

namespace {

// Built on first use and shared afterwards. linkifyFilePaths depends on the group numbers: 1 is
// the character before the path, 2 the path, 3 the line and 4 the column.
const QRegularExpression &rowTextPathPattern() {
    // Extensions longest first, so ".json" ends with "json" and not "js".
    static const QRegularExpression re = [] {
        QStringList exts = {
            QStringLiteral("dart"),   QStringLiteral("py"),     QStringLiteral("js"),       QStringLiteral("ts"),
            QStringLiteral("jsx"),    QStringLiteral("tsx"),    QStringLiteral("go"),       QStringLiteral("rs"),
            QStringLiteral("java"),   QStringLiteral("kt"),     QStringLiteral("swift"),    QStringLiteral("c"),
            QStringLiteral("cpp"),    QStringLiteral("h"),      QStringLiteral("hpp"),      QStringLiteral("cs"),
            QStringLiteral("rb"),     QStringLiteral("php"),    QStringLiteral("sh"),       QStringLiteral("bash"),
            QStringLiteral("zsh"),    QStringLiteral("yaml"),   QStringLiteral("yml"),      QStringLiteral("json"),
            QStringLiteral("xml"),    QStringLiteral("html"),   QStringLiteral("css"),      QStringLiteral("scss"),
            QStringLiteral("md"),     QStringLiteral("txt"),    QStringLiteral("sql"),      QStringLiteral("r"),
            QStringLiteral("m"),      QStringLiteral("mm"),     QStringLiteral("pl"),       QStringLiteral("pm"),
            QStringLiteral("tcl"),    QStringLiteral("lua"),    QStringLiteral("scala"),    QStringLiteral("groovy"),
            QStringLiteral("hs"),     QStringLiteral("elm"),    QStringLiteral("fs"),       QStringLiteral("fsx"),
            QStringLiteral("clj"),    QStringLiteral("cljs"),   QStringLiteral("ex"),       QStringLiteral("exs"),
            QStringLiteral("erl"),    QStringLiteral("hrl"),    QStringLiteral("vue"),      QStringLiteral("svelte"),
            QStringLiteral("tf"),     QStringLiteral("proto"),  QStringLiteral("cmake"),    QStringLiteral("dockerfile"),
            QStringLiteral("makefile"), QStringLiteral("gradle"), QStringLiteral("toml"),   QStringLiteral("ini"),
            QStringLiteral("cfg"),    QStringLiteral("conf"),   QStringLiteral("lock"),     QStringLiteral("env"),
        };
        std::stable_sort(exts.begin(), exts.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        // A path must follow a line start, whitespace or an opening bracket, and begin with a
        // root, a drive or a dot prefix. So "src/a.cpp" and the "/a.js" inside a web address are
        // left alone. The lookahead after the extension rejects "./a.cppx", and the Unicode option
        // lets \w accept non-Latin letters in names.
        const QString pattern =
            QStringLiteral(R"((^|\s|[(\[{])((?:/|[A-Za-z]:[\\/]|\.\./|\./|\.\.\\|\.\\)(?:[\w.\-@]+[\\/])*[\w.\-@]+\.(?:)")
            + exts.join(QLatin1Char('|')) + QStringLiteral(R"())(?![\w\-@])(?::(\d+)(?::(\d+))?)?)");
        return QRegularExpression(pattern, QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
    }();
    return re;
}

// A missing or non-integer value gives none, so "line=abc" still opens the file, just without a
// line.
std::optional<int> rowTextNumber(const QUrlQuery &query, const QString &key) {
    if (!query.hasQueryItem(key)) return std::nullopt;
    bool ok = false;
    const int n = query.queryItemValue(key, QUrl::FullyDecoded).toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

/// The text between "<tag>" and the next "</tag>", when the text starts with "<"; else none.
std::optional<QString> rowTextExtractTag(const QString &text, const QString &tag) {
    // The text has to start with some "<", not necessarily with this tag. An element that is
    // present but empty gives "", which differs from none.
    if (!text.startsWith(QLatin1Char('<'))) return std::nullopt;
    const QString open = QLatin1Char('<') + tag + QLatin1Char('>');
    const qsizetype start = text.indexOf(open);
    if (start < 0) return std::nullopt;
    const qsizetype from = start + open.size();
    const qsizetype end = text.indexOf(QStringLiteral("</") + tag + QLatin1Char('>'), from);
    if (end < 0) return std::nullopt;
    return text.mid(from, end - from);
}

}  // namespace

QString linkifyFilePaths(const QString &text) {
    QString out;
    qsizetype last = 0;
    for (auto it = rowTextPathPattern().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const QString path = m.captured(2);
        QString target = QStringLiteral("tl:///open_file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
        if (m.capturedLength(3) > 0) target += QStringLiteral("&line=") + m.captured(3);
        if (m.capturedLength(4) > 0) target += QStringLiteral("&col=") + m.captured(4);
        out += m.captured(1) + QLatin1Char('[') + path + QStringLiteral("](") + target + QLatin1Char(')');
        last = m.capturedEnd();
    }
    // A match is at least a few characters long and moves last past 0, so 0 means that nothing
    // matched.
    if (last == 0) return text;
    out += text.mid(last);
    return out;
}

MarkdownLinkAction markdownLinkAction(const QString &href) {
    MarkdownLinkAction action;
    if (href.trimmed().isEmpty()) return action;
    const QUrl url(href, QUrl::StrictMode);
    if (!url.isValid()) return action;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        action.kind = MarkdownLinkAction::Kind::openUrl;
        action.url = url.toString();
        return action;
    }
    if (scheme != QLatin1String("tl")) return action;
    const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QUrlQuery query(url);
    if (segments.isEmpty() || segments.first() != QLatin1String("open_file") || !query.hasQueryItem(QStringLiteral("path")))
        return action;
    action.kind = MarkdownLinkAction::Kind::openFile;
    // Full decoding undoes the encoding of linkifyFilePaths: ".%2Fa.cpp" is "./a.cpp" again.
    action.path = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    action.line = rowTextNumber(query, QStringLiteral("line"));
    action.column = rowTextNumber(query, QStringLiteral("col"));
    return action;
}

QString localCommandMarkdownText(const QString &content) {
    QString text = rowTextExtractTag(content, QStringLiteral("local-command-stdout")).value_or(QString());
    // The inner element counts when the stdout text itself starts with "<"; otherwise the whole
    // stdout text stays.
    if (auto persisted = rowTextExtractTag(text, QStringLiteral("persisted-output"))) text = *persisted;
    return text;
}

namespace {

// An opening fence: the spaces before it, its character, the length of its run and the trimmed
// rest of the line. The first three decide how the code lines are cut and what closes the block.
struct MdCodeFence {
    int indent = 0;
    QChar marker;
    int length = 0;
    QString info{};
};

std::optional<MdCodeFence> mdOpeningFence(const QString &line) {
    int i = 0;
    while (i < line.size() && line[i] == QLatin1Char(' ')) ++i;
    if (i >= line.size() || (line[i] != QLatin1Char('`') && line[i] != QLatin1Char('~'))) return std::nullopt;
    MdCodeFence fence{i, line[i]};
    while (i < line.size() && line[i] == fence.marker) ++i, ++fence.length;
    if (fence.length < 3) return std::nullopt;
    fence.info = line.mid(i).trimmed();
    // "```a```" on one line is inline code, not a fence.
    if (fence.marker == QLatin1Char('`') && fence.info.contains(QLatin1Char('`'))) return std::nullopt;
    return fence;
}

// The closing line may be indented but must hold nothing except the marker. After "````" a line of
// three backticks is still code, as its run is shorter than four.
bool mdClosesFence(const QString &line, const MdCodeFence &fence) {
    const QString trimmed = line.trimmed();
    if (trimmed.size() < fence.length) return false;
    for (QChar c : trimmed)
        if (c != fence.marker) return false;
    return true;
}

// Takes off at most indent spaces, so deeper indentation inside the code survives: with indent 2,
// three leading spaces leave one, and a line with a single space just loses it.
QString mdWithoutIndent(const QString &line, int indent) {
    int i = 0;
    while (i < indent && i < line.size() && line[i] == QLatin1Char(' ')) ++i;
    return line.mid(i);
}

}  // namespace

std::vector<MarkdownPiece> splitMarkdownCodeBlocks(const QString &markdown) {
    std::vector<MarkdownPiece> pieces;
    QStringList prose;
    // Has to run before each code piece is added, or the pieces would come out of order. Blank
    // lines inside the prose are kept.
    auto flushProse = [&] {
        while (!prose.isEmpty() && prose.first().trimmed().isEmpty()) prose.removeFirst();
        while (!prose.isEmpty() && prose.last().trimmed().isEmpty()) prose.removeLast();
        if (!prose.isEmpty()) pieces.push_back({MarkdownPiece::Kind::prose, prose.join(QLatin1Char('\n')), {}});
        prose.clear();
    };
    QStringList lines = markdown.split(QLatin1Char('\n'));
    // Drops the "\r" of Windows line ends, which would otherwise stay in the text of the pieces.
    for (QString &line : lines)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    for (int i = 0; i < lines.size(); ++i) {
        const std::optional<MdCodeFence> fence = mdOpeningFence(lines[i]);
        if (!fence) {
            prose << lines[i];
            continue;
        }
        flushProse();
        QStringList code;
        int j = i + 1;
        // Lines in here are not tested as opening fences, so a "~~~" inside a backtick block stays
        // code.
        for (; j < lines.size() && !mdClosesFence(lines[j], *fence); ++j) code << mdWithoutIndent(lines[j], fence->indent);
        // Added even when the block is empty. The info text is already trimmed, so its first
        // section is the language: "cpp title" gives "cpp".
        pieces.push_back({MarkdownPiece::Kind::code, code.join(QLatin1Char('\n')), fence->info.section(QLatin1Char(' '), 0, 0)});
        // For the lines "a", "```cpp", "x", "```", "b" the fence is at 1 and j stops at 3. The
        // loop's ++i then goes on with "b" at 4. For an unclosed block j equals lines.size() and
        // the loop ends.
        i = j;  // the closing fence, or past the end
    }
    // Prose after the last code block, or a text without fences, is still waiting here.
    flushProse();
    return pieces;
}

}  // namespace tl
