/*
 * Turns tool calls and their results into plain maps and lists that QML cards can bind to, and
 * carries taps on to the coding workspace or the browser. resolve() is the centre: it picks a
 * registry, converts the QML values to JSON and returns the header, result and activity of one
 * call. A rejection's file comparison comes later, through a PendingRejectionDiff. In a result,
 * absent text and lists become empty while absent numbers stay undefined, so that zero differs
 * from unknown.
 */
#include "app/chat/tool_card_views.h"

#include <QJSEngine>
#include <QPointer>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>

#include <algorithm>

#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "chat_session/cc_bash_message.h"
#include "chat_session/cc_chat_row_shared.h"
#include "chat_session/cc_terminal_output.h"
#include "chat_session/cc_tool_summary.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/open_url.h"
#include "utils/shell/shell_history.h"
#include "utils/shell/shell_progress.h"

namespace tl {

namespace {

// compose runs at the first resolve() that brings no registry handle, and composed keeps the
// outcome for later ones. A null outcome is not kept: the next such call composes again.
struct DefaultRegistry {
    std::function<std::shared_ptr<const ToolRegistry>()> compose;
    std::shared_ptr<const ToolRegistry> composed;
};

DefaultRegistry &cardsDefaultRegistry() {
    static DefaultRegistry registry;
    return registry;
}

// Goes through JSON text to get from Qt's values to Json. QJsonDocument takes only maps and lists
// at the top, so a bare number or string such as 5 comes back as null, as does text that does not
// parse; callers therefore test for an object.
Json cardsToJson(const QVariant &value) {
    if (!value.isValid() || value.isNull()) return Json();
    const QJsonDocument doc = QJsonDocument::fromVariant(value);
    if (doc.isNull()) return Json();
    return parseJson(doc.toJson(QJsonDocument::Compact)).value_or(Json());
}

QVariant cardsOptInt(const std::optional<int> &value) { return value ? QVariant(*value) : QVariant(); }

QString cardsSegmentKindName(ResultSegmentKind kind) {
    switch (kind) {
    case ResultSegmentKind::stdout_: return QStringLiteral("stdout");
    case ResultSegmentKind::stderr_: return QStringLiteral("stderr");
    case ResultSegmentKind::warning: return QStringLiteral("warning");
    case ResultSegmentKind::info: return QStringLiteral("info");
    }
    return QStringLiteral("stdout");
}

QVariantList cardsSegmentsToVariant(const std::vector<ResultSegment> &segments) {
    QVariantList list;
    for (const auto &s : segments)
        list << QVariantMap{{QStringLiteral("text"), s.text}, {QStringLiteral("kind"), cardsSegmentKindName(s.kind)}};
    return list;
}

QVariantList cardsDiffLinesToVariant(const std::vector<DiffLine> &lines) {
    // Indexed by the numeric value of DiffLineKind, so the names must stay in the enum's order,
    // and a new kind needs its entry here or the lookup runs past the end.
    static const char *const kinds[] = {"context", "addition", "deletion", "truncation"};
    QVariantList list;
    for (const auto &l : lines)
        list << QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(kinds[int(l.kind)])},
                            {QStringLiteral("gutter"), l.kind == DiffLineKind::truncation ? QStringLiteral("     ")
                                                                                          : diffGutter(l.lineNumber)},
                            {QStringLiteral("text"), l.text}};
    return list;
}

QVariantMap cardsResultToVariant(const ToolCardResult &r) {
    QVariantMap m;
    m.insert(QStringLiteral("summary"), r.summary.value_or(QString()));
    m.insert(QStringLiteral("detail"), r.body.value_or(QString()));
    m.insert(QStringLiteral("diffLines"), r.diffLines ? cardsDiffLinesToVariant(*r.diffLines) : QVariantList());
    m.insert(QStringLiteral("segments"), r.segments ? cardsSegmentsToVariant(*r.segments) : QVariantList());
    QVariantList lines;
    if (r.lines)
        for (const auto &l : *r.lines)
            lines << QVariantMap{{QStringLiteral("text"), l.text},
                                 {QStringLiteral("kind"), l.kind == ToolResultLineKind::title ? QStringLiteral("title") : QStringLiteral("body")},
                                 {QStringLiteral("filePath"), l.filePath.value_or(QString())},
                                 {QStringLiteral("markdown"), l.markdown}};
    m.insert(QStringLiteral("lines"), lines);
    m.insert(QStringLiteral("isError"), r.isError);
    m.insert(QStringLiteral("isRejected"), r.isRejection);
    m.insert(QStringLiteral("maxBodyHeight"), cardsOptInt(r.maxBodyHeight));
    m.insert(QStringLiteral("addedLines"), cardsOptInt(r.addedLines));
    m.insert(QStringLiteral("removedLines"), cardsOptInt(r.removedLines));
    QVariantList files;
    if (r.searchFiles)
        for (const auto &f : *r.searchFiles) files << QVariantMap{{QStringLiteral("abs"), f.abs}, {QStringLiteral("rel"), f.rel}};
    m.insert(QStringLiteral("searchFiles"), files);
    m.insert(QStringLiteral("estimatedTokens"), r.estimatedTokens ? QVariant(*r.estimatedTokens) : QVariant());
    m.insert(QStringLiteral("cwd"), r.cwd.value_or(QString()));
    QObject *pending = nullptr;
    // Constructing the object starts the comparison, so each conversion of such a result runs its
    // own. Without one the entry is a null object.
    if (r.rejectionDiff) {
        pending = new PendingRejectionDiff(r.rejectionDiff);
        // The card that shows the comparison owns it; it goes with the card's bindings.
        QJSEngine::setObjectOwnership(pending, QJSEngine::JavaScriptOwnership);
    }
    m.insert(QStringLiteral("rejectionDiff"), QVariant::fromValue(pending));
    return m;
}

}  // namespace

ToolRegistryHandle::ToolRegistryHandle(std::shared_ptr<const ToolRegistry> registry, QObject *parent)
    : QObject(parent), _registry(std::move(registry)) {}

namespace {
// The card may be gone before the file comparison ends: the outcome then goes nowhere.
QCoro::Task<void> cardsLoadRejectionDiff(QPointer<PendingRejectionDiff> target, std::function<QCoro::Task<RejectionDiff>()> load) {
    // load is a parameter of this coroutine and so lives in its frame: what the function captured
    // stays alive until the comparison ends.
    auto task = load();
    const RejectionDiff outcome = co_await task;
    if (target) target->finish(outcome);
}
}  // namespace

PendingRejectionDiff::PendingRejectionDiff(std::function<QCoro::Task<RejectionDiff>()> load, QObject *parent)
    : QObject(parent) {
    launchGuarded(this, cardsLoadRejectionDiff(QPointer<PendingRejectionDiff>(this), std::move(load)),
                  [this](const QString &) { finish(RejectionDiffError{}); });
}

void PendingRejectionDiff::finish(const RejectionDiff &outcome) {
    // Only an update brings rows. They and the kind are set before _done, and changed() comes
    // last, so a slot reads the complete outcome.
    if (const auto *update = std::get_if<RejectionDiffUpdate>(&outcome)) {
        _kind = QStringLiteral("update");
        _lines = cardsDiffLinesToVariant(update->rows);
    } else if (std::holds_alternative<RejectionDiffCreate>(outcome)) {
        _kind = QStringLiteral("create");
    } else {
        _kind = QStringLiteral("error");
    }
    _done = true;
    Q_EMIT changed();
}

ToolCardViews::ToolCardViews(CodingWorkspace *workspace, QObject *parent) : QObject(parent), _workspace(workspace) {}

ToolCardViews *ToolCardViews::create(QQmlEngine *engine, QJSEngine *) {
    return new ToolCardViews(engineContextOrOwn<CodingWorkspace>(engine), engine);
}

// Drops the composed registry too, so the next resolve() without a handle uses the new function
// and not the former result.
void ToolCardViews::setDefaultRegistry(std::function<std::shared_ptr<const ToolRegistry>()> compose) {
    cardsDefaultRegistry() = {std::move(compose), nullptr};
}

QVariantMap ToolCardViews::resolve(const QVariantMap &block, const QVariant &toolResult, bool verbose, QObject *registry) {
    const ToolRegistry *reg = nullptr;
    // The cast gives null for a null object as well as for one of another type; both take the
    // shared default. With no default set, reg stays null and is passed on as such.
    if (auto *handle = qobject_cast<ToolRegistryHandle *>(registry)) {
        reg = handle->registry();
    } else {
        DefaultRegistry &fallback = cardsDefaultRegistry();
        if (!fallback.composed && fallback.compose) fallback.composed = fallback.compose();
        reg = fallback.composed.get();
    }
    const QString name = block.value(QStringLiteral("tool_name")).toString();
    Json arguments = cardsToJson(block.value(QStringLiteral("arguments")));
    // Missing or malformed arguments become an empty object, so the calls below are handed an
    // object in each case.
    if (!arguments.is_object()) arguments = Json::object();

    QVariantMap out;
    const auto header = resolveToolCardHeader(reg, name, arguments, verbose);
    out.insert(QStringLiteral("header"),
               header ? QVariant(QVariantMap{{QStringLiteral("title"), header->title},
                                             {QStringLiteral("subtitle"), header->subtitle.value_or(QString())}})
                      : QVariant());

    // Keeps "no result yet" apart from an empty one. An undefined toolResult becomes an empty map
    // and leaves content unset, while {"content": ""} sets it to the empty string. A
    // tool_use_result that is not an object is left out.
    std::optional<QString> content;
    bool isError = false;
    std::optional<Json> toolUseResult;
    const QVariantMap message = toolResult.toMap();
    if (!message.isEmpty()) {
        if (message.contains(QStringLiteral("content"))) content = message.value(QStringLiteral("content")).toString();
        isError = message.value(QStringLiteral("is_error")).toBool();
        if (message.contains(QStringLiteral("tool_use_result"))) {
            Json r = cardsToJson(message.value(QStringLiteral("tool_use_result")));
            if (r.is_object()) toolUseResult = std::move(r);
        }
    }
    const auto result = tryResolveToolResult(reg, name, content, arguments, isError, toolUseResult, verbose);
    out.insert(QStringLiteral("result"), result ? QVariant(cardsResultToVariant(*result)) : QVariant());
    // What a running call is doing, in the tool's own words.
    const AiToolPtr tool = reg && block.value(QStringLiteral("is_running")).toBool() ? reg->lookup(name) : nullptr;
    // Empty text when the call is not running, when there is no registry, or when the lookup finds
    // no tool.
    out.insert(QStringLiteral("activity"), tool ? tool->getActivityDescription(arguments).value_or(QString()) : QString());
    return out;
}

QString ToolCardViews::terminalHtml(const QString &text, bool formatJson) const {
    return terminalSpansToHtml(buildTerminalSpans(formatJson ? formatTerminalContent(text) : text));
}

QVariantMap ToolCardViews::terminalMessage(const QString &content, const QVariant &pairedOutput) const {
    std::optional<QString> paired;
    // Undefined or null means that no output is paired; an empty string is an output that happens
    // to be empty.
    if (pairedOutput.isValid() && !pairedOutput.isNull()) paired = pairedOutput.toString();
    const TerminalMessageCard card = terminalMessageCard(content, paired);
    return {{QStringLiteral("hidden"), card.hidden},
            {QStringLiteral("titleBar"), card.titleBar},
            {QStringLiteral("command"), card.command},
            {QStringLiteral("segments"), cardsSegmentsToVariant(card.segments)}};
}

// The tl:: is needed here and in the like-named methods below: without it the name finds the
// member itself, and the call would recurse instead of reaching the free function.
QString ToolCardViews::shellPromptPrefix(const QString &cwd) const { return tl::shellPromptPrefix(cwd); }

QString ToolCardViews::shellProgressFooter(const QVariantMap &progress) const {
    ShellProgress p;
    p.output = progress.value(QStringLiteral("output")).toString();
    p.elapsedSeconds = progress.value(QStringLiteral("elapsedSeconds")).toInt();
    p.lineCount = progress.value(QStringLiteral("lineCount")).toInt();
    // Read as 64 bits, since a count above 2147483647 does not fit toInt(). A key missing from the
    // map reads as 0.
    p.byteCount = progress.value(QStringLiteral("byteCount")).toLongLong();
    return shellProgressFooterText(p);
}

QString ToolCardViews::resolveFileArg(const QVariantMap &arguments) const {
    return tl::resolveFileArg(cardsToJson(arguments));
}
QString ToolCardViews::fileBaseName(const QString &path) const { return tl::fileBaseName(path); }
QString ToolCardViews::filePathTooltip(const QString &path, const QString &label) const {
    return tl::filePathTooltip(path, label);
}
QString ToolCardViews::readSuffix(const QVariantMap &arguments) const { return readToolSuffix(cardsToJson(arguments)); }
QString ToolCardViews::diffGutter(const QVariant &lineNumber) const {
    if (!lineNumber.isValid() || lineNumber.isNull()) return tl::diffGutter(std::nullopt);
    return tl::diffGutter(lineNumber.toLongLong());
}
// QML numbers arrive as double; the cast cuts the fraction, so 1234.9 counts as 1234.
QString ToolCardViews::formatTokens(double tokens) const { return formatContextTokens(qint64(tokens)); }

namespace {
std::optional<double> cardsOptNumber(const QVariant &v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}
}  // namespace

QString ToolCardViews::mcpLabel(bool cancelRequested, bool hasEntry, const QVariant &progress, const QVariant &total,
                                const QVariant &elapsedSeconds) const {
    const auto elapsed = cardsOptNumber(elapsedSeconds);
    return mcpProgressLabel(cancelRequested, hasEntry, cardsOptNumber(progress), cardsOptNumber(total),
                            elapsed ? std::optional<qint64>(qint64(*elapsed)) : std::nullopt);
}

QVariant ToolCardViews::mcpRatio(const QVariant &progress, const QVariant &total) const {
    const auto ratio = mcpProgressRatio(cardsOptNumber(progress), cardsOptNumber(total));
    return ratio ? QVariant(*ratio) : QVariant();
}

void ToolCardViews::openUrl(const QString &url) const {
    // The parsed form only serves as a test, which an empty or malformed string fails quietly; the
    // text is passed on as it came.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return;
    try {
        openUrlInSystemBrowser(url);
    } catch (...) {
        // The browser refused; a link tap has nowhere to report it.
    }
}

// A line of 0 or below means no position, so -1 can stand for an absent line. Without a workspace
// the tap is only logged.
void ToolCardViews::openFile(const QString &path, bool pinned, int line) const {
    if (path.isEmpty()) return;
    if (!_workspace) {
        logLine(QStringLiteral("[cards] no coding workspace to open a file"));
        return;
    }
    // Not pinned: the user's preview setting decides how the tab opens.
    _workspace->openFileInEditor(path, line > 0 ? std::optional<int>(line) : std::nullopt, std::nullopt,
                                 pinned ? std::optional<bool>(true) : std::nullopt);
}

namespace {

/// Moves the flickable so that `item` lies in its view: whole when it fits, else from its top.
void scrollCardIntoView(QQuickItem *flickable, QQuickItem *item) {
    QQuickItem *content = flickable->property("contentItem").value<QQuickItem *>();
    if (!content) return;
    const auto number = [flickable](const char *name) { return flickable->property(name).toDouble(); };
    // Measured in the content's own coordinates, the same that contentY uses, so the values can be
    // compared directly with the visible range.
    const double top = item->mapToItem(content, QPointF(0, 0)).y();
    const double bottom = top + item->height();
    const double viewY = number("contentY"), viewHeight = flickable->height();
    double to = viewY;
    // With the view at 100 to 500, a card from 450 to 650 gives min(450, 250) = 250, which shows
    // it whole. One from 450 to 1050 does not fit: min(450, 650) = 450 puts its top at the view's
    // top. A card that begins above the view, at 50, is handled by the next test and gives 50.
    if (bottom > viewY + viewHeight) to = std::min(top, bottom - viewHeight);
    if (top < to) to = top;
    const double minY = number("originY") - number("topMargin");
    // Content shorter than the view would put the upper limit below the lower one, which
    // std::clamp does not allow. With no margins, origin 0, content 300 and view 400 the sum is
    // -100, and max() raises it to 0.
    const double maxY = std::max(minY, number("originY") + number("contentHeight") + number("bottomMargin") - viewHeight);
    to = std::clamp(to, minY, maxY);
    if (to != viewY) flickable->setProperty("contentY", to);
}

}  // namespace

void ToolCardViews::revealInView(QObject *card) const {
    QPointer<QQuickItem> item = qobject_cast<QQuickItem *>(card);
    // Climbs the visual parents to the nearest flickable. inherits() matches by class name and
    // includes subclasses, so a ListView is found too.
    QQuickItem *flickable = item ? item->parentItem() : nullptr;
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    if (!flickable) return;
    // The unfolded body and the list's height settle over the next frames.
    QPointer<QQuickItem> view = flickable;
    // Each round measures again, so a later one corrects an earlier one that saw a half-grown
    // card, and a round that finds the card in place moves nothing. Within these 300 ms the card
    // or the view may be destroyed, hence the guarded pointers in the callback.
    for (const int ms : {0, 50, 150, 300})
        QTimer::singleShot(ms, view, [item, view] {
            if (item && view) scrollCardIntoView(view, item);
        });
}

void ToolCardViews::openUrlInEditor(const QString &url) const {
    if (url.isEmpty()) return;
    if (_workspace) _workspace->openUrlInEditor(url);
    else logLine(QStringLiteral("[cards] no coding workspace to open a page"));
}

}  // namespace tl
