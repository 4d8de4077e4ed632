/*
 * Runs PowerShell once per distinct command text and turns the JSON it prints into the model that
 * the PowerShell checks read. parsePowerShellCommandWith looks in the process-wide cache, where a
 * pending entry is shared by later callers, and otherwise awaits psParseImpl, which starts the
 * process, limits its time and passes the output to ps_bridge::transformRawOutput. The psTransform
 * functions build the model from statements down to redirections and throw on malformed members;
 * psParseImpl catches this and reports an invalid result. Results are kept unless the failure
 * concerned the process run itself.
 */
#include "utils/powershell/ps_parse_bridge.h"

#include <QHash>
#include <QProcess>
#include <QRegularExpression>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "utils/json_parse.h"
#include "utils/powershell/ps_command_queries.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_discovery.h"

namespace tl {

namespace {

// The include has to expand to string literals, since it stands as the initialiser of this
// pointer.
const char *const kPsParseScript =
#include "utils/powershell/ps_parse_script.ps1.inc"
    ;

constexpr int kPsParseCacheLimit = 256;
std::chrono::milliseconds g_psParseTimeout{5000};

// --- strict readers: a member of the wrong type throws, and the caller reports "InvalidJson" ---

[[noreturn]] void psWrongType(const char *key) { throw std::runtime_error(std::string("wrong type: ") + key); }

// Absent and null members both give nullptr, so callers treat them alike. The pointer leads into
// obj and is valid only while obj lives unchanged.
const Json *psMember(const Json &obj, const char *key) {
    if (!obj.is_object()) throw std::runtime_error("not an object");
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<QString> psOptString(const Json &obj, const char *key) {
    const Json *v = psMember(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) psWrongType(key);
    return fromStd(v->get<std::string>());
}

QString psString(const Json &obj, const char *key) { return psOptString(obj, key).value_or(QString()); }

// Unlike the string readers, this one takes a non-boolean as false instead of throwing. A missing
// "valid" therefore leaves the command invalid.
bool psIsTrue(const Json &obj, const char *key) {
    const Json *v = psMember(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

/// The serialiser prints a one-element array as a bare value and drops absent members.
std::vector<Json> psEnsureArray(const Json &obj, const char *key) {
    const Json *v = psMember(obj, key);
    if (!v) return {};
    if (v->is_array()) return std::vector<Json>(v->begin(), v->end());
    // A lone object thus becomes a list of one, and callers can loop without knowing how many
    // items were printed.
    return {*v};
}

// Each end is treated separately and loses at most one quote, and the two need not match. A string
// that is a single quote is empty after the first step, which is why the second step tests for
// emptiness again.
QString psUnquoteOnce(QString s) {
    if (!s.isEmpty() && (s.front() == u'\'' || s.front() == u'"')) s.remove(0, 1);
    if (!s.isEmpty() && (s.back() == u'\'' || s.back() == u'"')) s.chop(1);
    return s;
}

bool psHasNonAscii(const QString &s) {
    for (QChar c : s)
        if (c.unicode() >= 0x80) return true;
    return false;
}

// For these two kinds the "value" member is used in place of the source text, so the quotes around
// an argument are gone.
bool psIsStringKind(const QString &type) {
    return type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ExpandableStringExpressionAst");
}

// A merging redirection is recorded as 2>&1 whatever its streams are, and has no target. For the
// others a missing stream counts as Output, and a stream other than Error or All also gets the
// plain ">". Appending adds one more sign: Error gives "2>" and then "2>>".
ParsedRedirection psTransformRedirection(const Json &json) {
    ParsedRedirection r;
    if (psString(json, "type") == QLatin1String("MergingRedirectionAst")) {
        r.operator_ = QStringLiteral("2>&1");
        r.isMerging = true;
        return r;
    }
    const QString stream = psOptString(json, "fromStream").value_or(QStringLiteral("Output"));
    const bool append = psIsTrue(json, "append");
    const QString base = stream == QLatin1String("Error") ? QStringLiteral("2>")
                         : stream == QLatin1String("All") ? QStringLiteral("*>")
                                                          : QStringLiteral(">");
    r.operator_ = append ? base + u'>' : base;
    r.target = psString(json, "locationText");
    return r;
}

// Part 0 is the command name and the remaining parts are arguments, so parts[i] lands in args[i -
// 1] while its kind lands in kinds[i]. Readers of elementTypes depend on this shift by one. With
// no parts at all, name and args stay empty and the kinds are an empty list, not an absent one.
ParsedCommandElement psTransformCommandAst(const Json &json) {
    ParsedCommandElement element;
    element.elementType = QStringLiteral("CommandAst");
    element.text = psString(json, "text");
    const std::vector<Json> parts = psEnsureArray(json, "commandElements");
    QStringList kinds;
    if (parts.empty()) {
        element.nameType = QStringLiteral("unknown");
    } else {
        const Json &first = parts.front();
        const QString firstType = psString(first, "type");
        const std::optional<QString> value = psOptString(first, "value");
        QString raw = psIsStringKind(firstType) && value ? *value : psString(first, "text");
        raw = psUnquoteOnce(raw);
        // A name with a non-ASCII character, such as an en dash in place of the hyphen, is classed
        // as an application, which the acceptEdits check refuses. The class is taken from the name
        // as written, so this has to come before the module prefix is stripped.
        element.nameType = psHasNonAscii(raw) ? QStringLiteral("application") : classifyCommandName(raw);
        element.name = stripModulePrefix(raw);
        kinds << ps_bridge::mapElementType(firstType, psOptString(first, "expressionType"));
        QList<QList<ParsedArgChild>> children;
        bool anyChildren = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const Json &part = parts[i];
            const QString type = psString(part, "type");
            const std::optional<QString> argValue = psOptString(part, "value");
            element.args << (psIsStringKind(type) && argValue ? *argValue : psString(part, "text"));
            kinds << ps_bridge::mapElementType(type, psOptString(part, "expressionType"));
            QList<ParsedArgChild> own;
            for (const Json &child : psEnsureArray(part, "children"))
                own << ParsedArgChild{psString(child, "text"), ps_bridge::mapElementType(psString(child, "type"))};
            anyChildren = anyChildren || !own.isEmpty();
            // An empty list is added too, to keep children in step with args; the whole member is
            // dropped later if no argument had any.
            children << own;
        }
        if (anyChildren) element.children = children;
    }
    element.elementTypes = kinds;
    QList<ParsedRedirection> redirections;
    for (const Json &r : psEnsureArray(json, "redirections")) redirections << psTransformRedirection(r);
    if (!redirections.isEmpty()) element.redirections = redirections;
    return element;
}

// An expression has no command name, so its source text serves as both name and text and args
// stays empty. Its elementType is not CommandAst, which makes the acceptEdits check refuse it and
// the path check skip it.
ParsedCommandElement psTransformExpressionElement(const Json &json) {
    ParsedCommandElement element;
    const QString type = psString(json, "type");
    element.name = element.text = psString(json, "text");
    element.nameType = QStringLiteral("unknown");
    element.elementType =
        type == QLatin1String("ParenExpressionAst") ? QStringLiteral("ParenExpressionAst") : QStringLiteral("CommandExpressionAst");
    element.elementTypes = QStringList{ps_bridge::mapElementType(type, psOptString(json, "expressionType"))};
    return element;
}

ParsedStatement psTransformStatement(const Json &json) {
    ParsedStatement statement;
    statement.statementType = ps_bridge::mapStatementType(psString(json, "type"));
    statement.text = psString(json, "text");
    // Without an element list the whole statement becomes one expression element. The statement
    // then still holds something for the acceptEdits check to refuse, instead of looking empty.
    if (!psMember(json, "elements")) {
        ParsedCommandElement whole;
        whole.name = whole.text = statement.text;
        whole.nameType = QStringLiteral("unknown");
        whole.elementType = QStringLiteral("CommandExpressionAst");
        statement.commands << whole;
        for (const Json &r : psEnsureArray(json, "redirections")) statement.redirections << psTransformRedirection(r);
    } else {
        for (const Json &e : psEnsureArray(json, "elements")) {
            ParsedCommandElement element = psString(e, "type") == QLatin1String("CommandAst") ? psTransformCommandAst(e)
                                                                                              : psTransformExpressionElement(e);
            // Redirections of direct elements are copied up to the statement, because the path
            // check reads them there.
            for (const Json &r : psEnsureArray(e, "redirections")) statement.redirections << psTransformRedirection(r);
            statement.commands << element;
        }
        // The null character keeps operator and target apart. Without it, ">" with target ">x" and
        // ">>" with target "x" would both give ">>x" and one would be dropped as a duplicate.
        const auto key = [](const ParsedRedirection &r) { return r.operator_ + QChar(0) + r.target; };
        // The statement's own list may name a redirection that an element already supplied, so one
        // with an equal key is not added again.
        for (const Json &r : psEnsureArray(json, "redirections")) {
            const ParsedRedirection redirection = psTransformRedirection(r);
            const bool present = std::any_of(statement.redirections.cbegin(), statement.redirections.cend(),
                                             [&](const ParsedRedirection &x) { return key(x) == key(redirection); });
            if (!present) statement.redirections << redirection;
        }
    }
    const std::vector<Json> nested = psEnsureArray(json, "nestedCommands");
    if (!nested.empty()) {
        QList<ParsedCommandElement> commands;
        // Redirections of nested commands stay on the nested element and are not copied up; the
        // path check collects them from there.
        for (const Json &n : nested) commands << psTransformCommandAst(n);
        statement.nestedCommands = commands;
    }
    // An empty object still sets the member, to an empty map; it stays unset only when the JSON
    // has no such member or a null.
    if (const Json *patterns = psMember(json, "securityPatterns")) {
        if (!patterns->is_object()) psWrongType("securityPatterns");
        QMap<QString, bool> map;
        for (auto it = patterns->begin(); it != patterns->end(); ++it) {
            if (!it->is_boolean()) psWrongType("securityPatterns");
            map.insert(fromStd(it.key()), it->get<bool>());
        }
        statement.securityPatterns = map;
    }
    return statement;
}

// --- the process-wide cache: one entry per executable and text, shared while pending ---

struct PsParseEntry {
    // Set after result is filled; waiting callers poll it and then read result.
    bool done = false;
    ParsedPowerShellCommand result;
};

// Both members have to hold the same keys, because the size limit is applied to order while
// lookups use entries. Nothing here locks them, so the callers have to share one thread.
struct PsParseCache {
    QHash<QString, std::shared_ptr<PsParseEntry>> entries;
    QStringList order;  // insertion order, oldest first

    void erase(const QString &key) {
        entries.remove(key);
        order.removeOne(key);
    }
};

PsParseCache &psParseCache() {
    static PsParseCache cache;
    return cache;
}

/// The result, and whether it may be cached: a time-out or a failed start says nothing about the
/// command, so the next request tries again.
struct PsParseOutcome {
    ParsedPowerShellCommand result;
    bool cacheable = true;
};

// The arguments are taken by value because the coroutine outlives its first suspension, when
// references to a caller's temporaries could dangle. Tests that need no process come first, so an
// overlong command reports CommandTooLong even where PowerShell is missing.
QCoro::Task<PsParseOutcome> psParseImpl(QString command, std::optional<QString> executable) {
    // The limit is in bytes, not characters: "é" counts as two. Exactly 4500 bytes still pass.
    const QByteArray utf8 = command.toUtf8();
    if (utf8.size() > kPowerShellParseMaxBytes)
        co_return PsParseOutcome{ps_bridge::makeInvalidResult(QStringLiteral("Command too long for parsing (%1 bytes). Maximum supported length is %2 bytes.")
                                                                  .arg(utf8.size())
                                                                  .arg(kPowerShellParseMaxBytes),
                                                              QStringLiteral("CommandTooLong"))};
    if (!executable)
        co_return PsParseOutcome{
            ps_bridge::makeInvalidResult(QStringLiteral("PowerShell is not available"), QStringLiteral("NoPowerShell"))};

    QProcess process;
    process.setProgram(*executable);
    // The user's profile scripts are kept out, as they could print text into the JSON or slow the
    // start.
    process.setArguments({QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-NoLogo"),
                          QStringLiteral("-EncodedCommand"), ps_bridge::toUtf16LeBase64(ps_bridge::buildParseScript(command))});
    process.setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    // With the null device as input the child cannot sit waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    // Has to happen before the start, so that a time-out can end the child's own children along
    // with it.
    ProcessGroup::placeInOwnGroup(process);
    process.start();
    if (!co_await ProcessGroup::awaitStarted(process))
        co_return PsParseOutcome{ps_bridge::makeInvalidResult(QStringLiteral("Failed to spawn PowerShell: ") + process.errorString(),
                                                              QStringLiteral("PwshSpawnError")),
                                 false};
    // Read once, so that the wait and the message give the same number even if the setting changes
    // meanwhile.
    const std::chrono::milliseconds limit = ps_bridge::parseTimeout();
    auto finishing = ProcessGroup::awaitFinished(process, limit);
    if (!co_await std::move(finishing)) {
        // The group goes first, then the process itself. The wait of up to two seconds lets it be
        // reaped before the QProcess is destroyed, as destroying one that still runs makes Qt kill
        // it and block.
        ProcessGroup::killGroupNow(process.processId());
        process.kill();
        auto killed = ProcessGroup::awaitFinished(process, std::chrono::milliseconds(2000));
        co_await std::move(killed);
        co_return PsParseOutcome{ps_bridge::makeInvalidResult(QStringLiteral("pwsh timed out after %1 ms").arg(limit.count()),
                                                              QStringLiteral("PwshTimeout")),
                                 false};
    }
    // A crash shares the error id of a failed start and is likewise not cached.
    if (process.exitStatus() != QProcess::NormalExit)
        co_return PsParseOutcome{ps_bridge::makeInvalidResult(QStringLiteral("Failed to spawn PowerShell: ") + process.errorString(),
                                                              QStringLiteral("PwshSpawnError")),
                                 false};
    // A regular exit with an error code is cached, unlike the failures above, so the same text is
    // not tried again while its entry lasts.
    if (process.exitCode() != 0)
        co_return PsParseOutcome{ps_bridge::makeInvalidResult(QStringLiteral("pwsh exited with code %1: %2")
                                                                  .arg(process.exitCode())
                                                                  .arg(QString::fromLocal8Bit(process.readAllStandardError())),
                                                              QStringLiteral("PwshError"))};
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (out.isEmpty())
        co_return PsParseOutcome{
            ps_bridge::makeInvalidResult(QStringLiteral("No output from PowerShell parser"), QStringLiteral("EmptyOutput"))};
    // Covers both text that is not JSON and members that the strict readers reject; either way the
    // partly built model is discarded.
    try {
        const Json json = parseJsonOrThrow(out);
        if (!json.is_object()) throw std::runtime_error("not an object");
        co_return PsParseOutcome{ps_bridge::transformRawOutput(json)};
    } catch (const std::exception &) {
        co_return PsParseOutcome{
            ps_bridge::makeInvalidResult(QStringLiteral("Invalid JSON from PowerShell parser"), QStringLiteral("InvalidJson"))};
    }
}

}  // namespace

namespace ps_bridge {

// The valid member keeps its default of false, which is what marks the result as failed.
ParsedPowerShellCommand makeInvalidResult(const QString &message, const QString &errorId) {
    ParsedPowerShellCommand parsed;
    parsed.errors << ParseErrorRecord{errorId, message};
    return parsed;
}

// Base64 contains no quote, so the command text cannot end the single-quoted PowerShell string it
// is placed in: "a'b" is embedded as YSdi.
QString buildParseScript(const QString &command) {
    return QStringLiteral("$EncodedCommand = '") + QString::fromLatin1(command.toUtf8().toBase64()) + QStringLiteral("'\n") +
           QString::fromUtf8(kPsParseScript);
}

// PowerShell expects -EncodedCommand as base64 over UTF-16 with the low byte first. "A" (0x0041)
// becomes the bytes 41 00 and then QQA=. A character outside the basic plane is two QChars and so
// gives four bytes.
QString toUtf16LeBase64(const QString &text) {
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

ParsedPowerShellCommand transformRawOutput(const Json &json) {
    ParsedPowerShellCommand parsed;
    parsed.valid = psIsTrue(json, "valid");
    for (const Json &e : psEnsureArray(json, "errors"))
        parsed.errors << ParseErrorRecord{psString(e, "errorId"), psString(e, "message")};
    for (const Json &s : psEnsureArray(json, "statements")) parsed.statements << psTransformStatement(s);
    for (const Json &v : psEnsureArray(json, "variables"))
        parsed.variables << ParsedVariable{psString(v, "path"), psIsTrue(v, "isSplatted")};
    parsed.hasStopParsing = psIsTrue(json, "hasStopParsing");
    (void)psOptString(json, "originalCommand");  // type-checked, not kept
    // Optional members are set only when there is something to report: no literals leaves
    // typeLiterals unset, and the two flags below are either true or unset.
    QStringList literals;
    for (const Json &t : psEnsureArray(json, "typeLiterals")) {
        if (!t.is_string()) psWrongType("typeLiterals");
        literals << fromStd(t.get<std::string>());
    }
    if (!literals.isEmpty()) parsed.typeLiterals = literals;
    if (psIsTrue(json, "hasUsingStatements")) parsed.hasUsingStatements = true;
    if (psIsTrue(json, "hasScriptRequirements")) parsed.hasScriptRequirements = true;
    return parsed;
}

// Parentheses, $( ) and @( ) share one kind, since each holds code to be evaluated. Numbers count
// as StringConstant because they are fixed as well. An unlisted type becomes "Other", which the
// argument checks treat as not constant.
QString mapElementType(const QString &type, const std::optional<QString> &expressionType) {
    if (type == QLatin1String("ScriptBlockExpressionAst")) return QStringLiteral("ScriptBlock");
    if (type == QLatin1String("SubExpressionAst") || type == QLatin1String("ArrayExpressionAst") ||
        type == QLatin1String("ParenExpressionAst"))
        return QStringLiteral("SubExpression");
    if (type == QLatin1String("ExpandableStringExpressionAst")) return QStringLiteral("ExpandableString");
    if (type == QLatin1String("InvokeMemberExpressionAst") || type == QLatin1String("MemberExpressionAst"))
        return QStringLiteral("MemberInvocation");
    if (type == QLatin1String("VariableExpressionAst")) return QStringLiteral("Variable");
    if (type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ConstantExpressionAst"))
        return QStringLiteral("StringConstant");
    if (type == QLatin1String("CommandParameterAst")) return QStringLiteral("Parameter");
    // The wrapper takes the kind of the expression inside: with VariableExpressionAst the result
    // is "Variable". The inner call passes no expression type, so the recursion ends after one
    // step.
    if (type == QLatin1String("CommandExpressionAst") && expressionType) return mapElementType(*expressionType);
    return QStringLiteral("Other");
}

QString mapStatementType(const QString &type) {
    static const QStringList known = {
        QStringLiteral("PipelineAst"),         QStringLiteral("PipelineChainAst"),     QStringLiteral("AssignmentStatementAst"),
        QStringLiteral("IfStatementAst"),      QStringLiteral("ForStatementAst"),      QStringLiteral("ForEachStatementAst"),
        QStringLiteral("WhileStatementAst"),   QStringLiteral("DoWhileStatementAst"),  QStringLiteral("DoUntilStatementAst"),
        QStringLiteral("SwitchStatementAst"),  QStringLiteral("TryStatementAst"),      QStringLiteral("TrapStatementAst"),
        QStringLiteral("FunctionDefinitionAst"), QStringLiteral("DataStatementAst")};
    return known.contains(type) ? type : QStringLiteral("UnknownStatementAst");
}

// Counts pending entries too, as they are inserted before their parse starts.
int cacheSize() { return int(psParseCache().entries.size()); }

std::chrono::milliseconds parseTimeout() { return g_psParseTimeout; }
void setParseTimeoutForTesting(std::chrono::milliseconds timeout) { g_psParseTimeout = timeout; }

}  // namespace ps_bridge

QCoro::Task<ParsedPowerShellCommand> parsePowerShellCommandWith(QString command, std::optional<QString> executable) {
    PsParseCache &cache = psParseCache();
    // The null character separates executable and text, so different pairs cannot run together
    // into one key.
    const QString key = executable.value_or(QStringLiteral("null")) + QChar(0) + command;
    // The shared pointer keeps the entry alive for this caller even if it is evicted during the
    // wait. A waiting caller also receives a failure that is not cached.
    if (std::shared_ptr<PsParseEntry> entry = cache.entries.value(key)) {
        while (!entry->done) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return std::as_const(entry->result);  // a copy: QCoro moves out of an lvalue named in co_return
    }
    auto entry = std::make_shared<PsParseEntry>();
    // Inserted before the first suspension, so a second request for the same text finds the
    // pending entry instead of starting another PowerShell.
    cache.entries.insert(key, entry);
    cache.order << key;
    // The 257th key pushes out the oldest one. The new key is at the back and cannot be the one
    // removed; an evicted pending parse still finishes for those who hold it.
    if (cache.order.size() > kPsParseCacheLimit) cache.erase(cache.order.front());
    auto run = psParseImpl(command, executable);
    PsParseOutcome outcome = co_await std::move(run);
    entry->result = outcome.result;
    entry->done = true;
    // During the wait the entry may have been evicted and the key taken by a newer parse.
    // Comparing the pointers keeps this call from removing an entry that is not its own.
    if (!outcome.cacheable && cache.entries.value(key) == entry) cache.erase(key);
    co_return outcome.result;
}

// If no PowerShell is found, the empty executable travels on and yields the NoPowerShell result.
QCoro::Task<ParsedPowerShellCommand> parsePowerShellCommand(QString command) {
    auto find = findPowerShell();
    std::optional<QString> executable = co_await std::move(find);
    auto parse = parsePowerShellCommandWith(command, executable);
    co_return co_await std::move(parse);
}

}  // namespace tl
