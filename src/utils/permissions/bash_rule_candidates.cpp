#include "utils/permissions/bash_rule_candidates.h"

#include <QSet>

#include <array>

#include "utils/bash/heredoc.h"
#include "utils/ecma_regex.h"

namespace tl {
namespace {

const EcmaRegex &envVarPattern() {
    static const EcmaRegex re(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)=([A-Za-z0-9_./:-]+)[ \\t]+"));
    return re;
}

const EcmaRegex &envAssignmentArgvPattern() {
    static const EcmaRegex re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*="));
    return re;
}

const std::array<EcmaRegex, 5> &safeWrapperPatterns() {
    static const std::array<EcmaRegex, 5> kPatterns{
        EcmaRegex(QStringLiteral(
            "^timeout[ \\t]+(?:(?:--(?:foreground|preserve-status|verbose)|--(?:kill-after|signal)=[A-Za-z0-9_.+-]+|"
            "--(?:kill-after|signal)[ \\t]+[A-Za-z0-9_.+-]+|-v|-[ks][ \\t]+[A-Za-z0-9_.+-]+|-[ks][A-Za-z0-9_.+-]+)"
            "[ \\t]+)*(?:--[ \\t]+)?\\d+(?:\\.\\d+)?[smhd]?[ \\t]+")),
        EcmaRegex(QStringLiteral("^time[ \\t]+(?:--[ \\t]+)?")),
        EcmaRegex(QStringLiteral("^nice(?:[ \\t]+-n[ \\t]+-?\\d+|[ \\t]+-\\d+)?[ \\t]+(?:--[ \\t]+)?")),
        EcmaRegex(QStringLiteral("^stdbuf(?:[ \\t]+-[ioe][LN0-9]+)+[ \\t]+(?:--[ \\t]+)?")),
        EcmaRegex(QStringLiteral("^nohup[ \\t]+(?:--[ \\t]+)?")),
    };
    return kPatterns;
}

QString dropShellCommentLines(const QString &text) {
    QStringList kept;
    for (const QString &line : text.split(u'\n'))
        if (!ecmaTrim(line).startsWith(u'#')) kept << line;
    return kept.join(u'\n');
}

QString removeFirstPatternMatch(const EcmaRegex &re, const QString &text) {
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) return text;
    return text.left(m.capturedStart()) + text.mid(m.capturedEnd());
}

bool isArgvRedirectionOperator(const QString &op) {
    // ">|" (clobbering output) is listed too: its target is a file, never an argument.
    static const QSet<QString> kOps{"<", ">", "<<", ">>", "<<<", "<&", ">&", "|>", ">|", "&>", "&>>"};
    return kOps.contains(op);
}

bool isDescriptorNumber(const QString &word) {
    if (word.isEmpty()) return false;
    for (QChar c : word)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Options of timeout before its duration; returns the index of the duration, or -1 to stop.
qsizetype timeoutDurationIndex(const QStringList &argv) {
    static const EcmaRegex longWithValue(QStringLiteral("^--(?:kill-after|signal)=[A-Za-z0-9_.+-]+$"));
    static const EcmaRegex value(QStringLiteral("^[A-Za-z0-9_.+-]+$"));
    static const EcmaRegex shortJoined(QStringLiteral("^-[ks][A-Za-z0-9_.+-]+$"));
    qsizetype i = 1;
    while (i < argv.size()) {
        const QString &w = argv[i];
        if (w == u"--foreground" || w == u"--preserve-status" || w == u"--verbose" || w == u"-v") {
            ++i;
        } else if (longWithValue.test(w)) {
            ++i;
        } else if ((w == u"--kill-after" || w == u"--signal" || w == u"-k" || w == u"-s") && i + 1 < argv.size() &&
                   value.test(argv[i + 1])) {
            i += 2;
        } else if (shortJoined.test(w)) {
            ++i;
        } else if (w == u"--") {
            ++i;
            break;
        } else if (w.startsWith(u'-')) {
            return -1;
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

const QStringList &safeEnvVars() {
    static const QStringList kVars{
        "GOEXPERIMENT", "GOOS",         "GOARCH",    "CGO_ENABLED", "GO111MODULE",      "RUST_BACKTRACE",
        "RUST_LOG",     "NODE_ENV",     "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTEST_DISABLE_PLUGIN_AUTOLOAD",
        "PYTEST_DEBUG", "VARAVAVAV_API_KEY", "LANG", "LANGUAGE",    "LC_ALL",           "LC_CTYPE",
        "LC_TIME",      "CHARSET",      "TERM",      "COLORTERM",   "NO_COLOR",         "FORCE_COLOR",
        "TZ",           "LS_COLORS",    "LSCOLORS",  "GREP_COLOR",  "GREP_COLORS",      "GCC_COLORS",
        "TIME_STYLE",   "BLOCK_SIZE",   "BLOCKSIZE",
    };
    return kVars;
}

QString stripSafeWrappers(const QString &command) {
    QString text = command;
    for (;;) {
        QString next = dropShellCommentLines(text);
        const QRegularExpressionMatch m = envVarPattern().match(next);
        if (m.hasMatch() && safeEnvVars().contains(m.captured(1))) next = next.mid(m.capturedEnd());
        if (next == text) break;
        text = next;
    }
    for (;;) {
        QString next = dropShellCommentLines(text);
        for (const EcmaRegex &re : safeWrapperPatterns()) next = removeFirstPatternMatch(re, next);
        if (next == text) break;
        text = next;
    }
    return ecmaTrim(text);
}

QStringList stripRedirectsFromArgv(const ShellTokens &tokens) {
    QStringList words;
    bool skipNext = false;
    for (const ShellToken &token : tokens) {
        if (skipNext) {
            skipNext = false;
            continue;
        }
        if (const auto *op = std::get_if<ShellOp>(&token)) {
            if (isArgvRedirectionOperator(op->text)) {
                if (!words.isEmpty() && isDescriptorNumber(words.last())) words.removeLast();  // a descriptor number
                skipNext = true;
            }
            continue;
        }
        if (std::holds_alternative<ShellWord>(token) || std::holds_alternative<ShellGlob>(token))
            words << shellTokenText(token);
    }
    return words;
}

QStringList stripWrappersFromArgv(const QStringList &argv) {
    QStringList words = argv;
    static const EcmaRegex duration(QStringLiteral("^\\d+(\\.\\d+)?[smhd]?$"));
    static const EcmaRegex niceNumber(QStringLiteral("^-\\d+$"));
    static const EcmaRegex stdbufOption(QStringLiteral("^-[ioe][LN0-9]+$"));
    while (!words.isEmpty()) {
        const QString first = words.first();
        if (first == u"timeout") {
            const qsizetype d = timeoutDurationIndex(words);
            if (d < 0 || d >= words.size() || !duration.test(words[d])) return words;
            words = words.mid(d + 1);
            continue;
        }
        if (first == u"time" || first == u"nohup") {
            words.removeFirst();
        } else if (first == u"nice") {
            words.removeFirst();
            if (words.size() >= 2 && words.first() == u"-n") words = words.mid(2);
            else if (!words.isEmpty() && niceNumber.test(words.first())) words.removeFirst();
        } else if (first == u"stdbuf") {
            qsizetype count = 0;
            while (1 + count < words.size() && stdbufOption.test(words[1 + count])) ++count;
            if (count == 0) return words;
            words = words.mid(1 + count);
        } else {
            return words;
        }
        if (!words.isEmpty() && words.first() == u"--") words.removeFirst();
    }
    return words;
}

QStringList bashRuleCandidates(const QString &command, BashRuleUse use) {
    QStringList candidates;
    const auto add = [&](const QString &candidate) {
        if (!candidates.contains(candidate)) candidates << candidate;
    };
    if (const QString stripped = stripSafeWrappers(command); !stripped.isEmpty()) add(stripped);
    try {
        const ShellTokens tokens = tokenizeShell(preprocessShellCommand(command));
        for (const ShellTokens &segment : splitCompoundCommand(tokens)) {
            const QStringList argv = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
            if (argv.isEmpty()) continue;
            add(argv.join(u' '));
            qsizetype assignments = 0;
            bool allSafe = true;
            while (assignments < argv.size() - 1 && envAssignmentArgvPattern().test(argv[assignments])) {
                const QString &word = argv[assignments];
                allSafe = allSafe && safeEnvVars().contains(word.left(word.indexOf(u'=')));
                ++assignments;
            }
            // LD_PRELOAD=x ls is not an ls command: only deny and ask rules see it without its
            // assignments, an allow rule only when each assigned variable is a harmless one.
            if (assignments > 0 && (use == BashRuleUse::denyOrAsk || allSafe)) add(argv.mid(assignments).join(u' '));
        }
    } catch (const std::exception &) {
        // an unparseable command (an unterminated quote) keeps what was collected so far
    }
    return candidates;
}

}  // namespace tl
