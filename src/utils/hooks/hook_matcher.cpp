#include "utils/hooks/hook_matcher.h"

#include <QUrl>

#include "utils/ecma_regex.h"
#include "utils/log.h"

namespace tl {

bool matchesHookPattern(const QString &query, const std::optional<QString> &pattern) {
    if (!pattern || pattern->isEmpty() || *pattern == QStringLiteral("*")) return true;
    static const EcmaRegex simple(QStringLiteral("^[a-zA-Z0-9_|]+$"));
    if (simple.test(*pattern)) {
        if (pattern->contains(QLatin1Char('|'))) {
            for (const auto &alternative : pattern->split(QLatin1Char('|'))) {
                if (alternative.trimmed() == query) return true;
            }
            return false;
        }
        return query == *pattern;
    }
    const EcmaRegex re(*pattern);
    if (!re.isValid()) {
        logLine(QStringLiteral("[hooks.matcher] Invalid regex in hook matcher: ") + *pattern + QStringLiteral(" (") +
                re.errorString() + QStringLiteral(")"));
        return false;
    }
    return re.test(query);
}

namespace {

bool isEscaped(const QString &text, qsizetype pos) {
    int backslashes = 0;
    for (qsizetype i = pos - 1; i >= 0 && text[i] == QLatin1Char('\\'); --i) ++backslashes;
    return backslashes % 2 == 1;
}

HookRule defaultRuleFromString(const QString &text) {
    qsizetype open = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('(') && !isEscaped(text, i)) {
            open = i;
            break;
        }
    }
    const qsizetype close = text.size() - 1;
    if (open <= 0 || close <= open || text[close] != QLatin1Char(')') || isEscaped(text, close)) return {text, std::nullopt};
    QString raw = text.mid(open + 1, close - open - 1);
    QString content;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size() &&
            (raw[i + 1] == QLatin1Char('(') || raw[i + 1] == QLatin1Char(')') || raw[i + 1] == QLatin1Char('\\'))) {
            content += raw[++i];
        } else {
            content += raw[i];
        }
    }
    HookRule rule{text.left(open), std::nullopt};
    if (!content.isEmpty() && content != QStringLiteral("*")) rule.ruleContent = content;
    return rule;
}

bool hasUnescapedStar(const QString &content) {
    for (qsizetype i = 0; i < content.size(); ++i) {
        if (content[i] == QLatin1Char('*') && !isEscaped(content, i)) return true;
    }
    return false;
}

bool wildcardMatches(const QString &rawPattern, const QString &text) {
    const QString pattern = rawPattern.trimmed();
    QString regex;
    int stars = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('\\') && i + 1 < pattern.size() &&
            (pattern[i + 1] == QLatin1Char('*') || pattern[i + 1] == QLatin1Char('\\'))) {
            regex += QRegularExpression::escape(QString(pattern[++i]));
        } else if (c == QLatin1Char('*')) {
            regex += QStringLiteral(".*");
            ++stars;
        } else {
            regex += QRegularExpression::escape(QString(c));
        }
    }
    // "git push *" also accepts the bare "git push".
    if (stars == 1 && pattern.endsWith(QStringLiteral(" *")) && !isEscaped(pattern, pattern.size() - 1)) {
        const QString head = regex.left(regex.size() - QStringLiteral("\\ .*").size());
        if (regex.endsWith(QStringLiteral("\\ .*"))) regex = head + QStringLiteral("(?:\\ .*)?");
    }
    EcmaRegex::Flags flags;
    flags.dotAll = true;
    const EcmaRegex re(QStringLiteral("^(?:") + regex + QStringLiteral(")$"), flags);
    return re.isValid() && re.test(text);
}

bool defaultShellRuleMatches(const QString &content, const QString &text) {
    if (content.endsWith(QStringLiteral(":*"))) {
        const QString prefix = content.left(content.size() - 2);
        return text == prefix || text.startsWith(prefix + QLatin1Char(' ')) || text.startsWith(prefix + QLatin1Char(':'));
    }
    if (hasUnescapedStar(content)) return wildcardMatches(content, text);
    return text == content;
}

QStringList defaultBashRuleCandidates(const QString &command) {
    QStringList out;
    auto add = [&](const QString &piece) {
        const QString t = piece.trimmed();
        if (!t.isEmpty() && !out.contains(t)) out << t;
    };
    add(command);
    QString current;
    QChar quote;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        if (!quote.isNull()) {
            current += c;
            if (c == quote) quote = QChar();
            else if (c == QLatin1Char('\\') && quote == QLatin1Char('"') && i + 1 < command.size()) current += command[++i];
            continue;
        }
        if (c == QLatin1Char('\\') && i + 1 < command.size()) {
            current += c;
            current += command[++i];
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            current += c;
        } else if (c == QLatin1Char(';') || c == QLatin1Char('|') || c == QLatin1Char('&') || c == QLatin1Char('\n')) {
            add(current);
            current.clear();
        } else {
            current += c;
        }
    }
    add(current);
    return out;
}

HookRuleServices &servicesStorage() {
    static HookRuleServices services = defaultHookRuleServices();
    return services;
}

}  // namespace

HookRuleServices defaultHookRuleServices() {
    return {defaultRuleFromString, defaultShellRuleMatches, defaultBashRuleCandidates};
}
const HookRuleServices &hookRuleServices() { return servicesStorage(); }
void setHookRuleServices(HookRuleServices services) { servicesStorage() = std::move(services); }

std::optional<QString> _ruleContentFor(const HookToolInfo &tool, const Json &toolInput) {
    if (tool.getPath) {
        if (auto path = tool.getPath(toolInput); path && !path->isEmpty()) return path;
    }
    if (tool.name == QStringLiteral("WebFetch") && toolInput.is_object()) {
        auto it = toolInput.find("url");
        if (it != toolInput.end() && it->is_string()) {
            const QUrl url(fromStd(it->get<std::string>()), QUrl::StrictMode);
            if (url.isValid() && !url.host().isEmpty()) return QStringLiteral("domain:") + url.host();
        }
    }
    if (tool.name == QStringLiteral("Bash") && toolInput.is_object()) {
        auto it = toolInput.find("command");
        if (it != toolInput.end() && it->is_string() && !it->get<std::string>().empty())
            return fromStd(it->get<std::string>());
    }
    return std::nullopt;
}

bool hookConditionHolds(const QString &condition, const HookInput &input, const std::optional<HookToolResolver> &tools) {
    if (!tools || !*tools) return false;
    switch (input.event()) {
    case HookEvent::preToolUse:
    case HookEvent::postToolUse:
    case HookEvent::postToolUseFailure:
    case HookEvent::permissionRequest: break;
    default: return false;
    }
    const auto &call = static_cast<const ToolHookInput &>(input);
    if (call.toolName.isEmpty() || call.toolInput.is_null()) return false;
    const auto tool = (*tools)(call.toolName);
    if (!tool) return false;
    const auto &services = hookRuleServices();
    const HookRule rule = services.ruleFromString(condition);
    if (rule.toolName != call.toolName) return false;
    if (!rule.ruleContent) return true;
    if (tool->name == QStringLiteral("Bash")) {
        auto it = call.toolInput.find("command");
        if (it == call.toolInput.end() || !it->is_string() || it->get<std::string>().empty()) return false;
        for (const auto &candidate : services.bashRuleCandidates(fromStd(it->get<std::string>()))) {
            if (services.shellRuleMatches(*rule.ruleContent, candidate)) return true;
        }
        return false;
    }
    const auto text = _ruleContentFor(*tool, call.toolInput);
    return text && services.shellRuleMatches(*rule.ruleContent, *text);
}

}  // namespace tl
