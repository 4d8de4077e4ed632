/*
 * Checks a command in two independent ways: its split tokens against the flags of one table row,
 * and its raw text for spellings of network share paths. validateFlags walks the tokens left to
 * right, looks each flag up in the row's map and passes any value it takes to
 * validateFlagArgument; the first unlisted flag or unsuitable value ends the walk with false.
 * Operands are stepped over without inspection, so a true result speaks only about flags.
 * containsVulnerableUncPath works the other way round: true means a suspect path was found.
 */
#include "utils/permissions/read_only_command_validation.h"

#include "utils/ecma_regex.h"

namespace tl {

namespace {

bool allDigits(const QString &text) {
    static const EcmaRegex re(QStringLiteral(R"(^\d+$)"));
    return re.test(text);
}

// A lone "-" is not flag-like, but "-5" is, so a negative number can't be given as a separate
// value.
bool isFlagLike(const QString &token) {
    return token.startsWith(QLatin1Char('-')) && token.size() >= 2 && flagPattern().test(token);
}

}  // namespace

// Only the first two characters matter: "-n" and "--" match, while "-" and "-@" do not and count
// as operands.
const EcmaRegex &flagPattern() {
    static const EcmaRegex re(QStringLiteral("^-[a-zA-Z0-9_-]"));
    return re;
}

// A none flag accepts no value, not even an empty one. The leading-dash rule for string values is
// applied by validateFlags, not here.
bool validateFlagArgument(const QString &value, FlagArgType type) {
    switch (type) {
    case FlagArgType::none: return false;
    case FlagArgType::number: return allDigits(value);
    case FlagArgType::string: return true;
    case FlagArgType::char_: return value.size() == 1;
    case FlagArgType::braces: return value == QLatin1String("{}");
    case FlagArgType::eof: return value == QLatin1String("EOF");
    }
    return false;
}

// A negative startIndex counts as 0, and one past the end yields true because nothing is left to
// check. commandName only switches on the git and grep/rg shorthands.
bool validateFlags(const QStringList &tokens, qsizetype startIndex, const ExternalCommandConfig &config,
                   const std::optional<QString> &commandName) {
    static const FlagMap kEmpty;
    const FlagMap &flags = config.allowedFlags ? *config.allowedFlags : kEmpty;
    static const EcmaRegex gitNumeric(QStringLiteral(R"(^-\d+$)"));
    static const EcmaRegex descendingSort(QStringLiteral("^-[a-zA-Z]"));
    const bool isGit = commandName && *commandName == QLatin1String("git");
    const bool isGrepLike =
        commandName && (*commandName == QLatin1String("grep") || *commandName == QLatin1String("rg"));

    qsizetype i = startIndex < 0 ? 0 : startIndex;
    while (i < tokens.size()) {
        const QString &t = tokens.at(i);
        qsizetype next = i + 1;
        if (t.isEmpty()) {
            i = next;
            continue;
        }
        // When the row doesn't stop here, later tokens are still checked as flags.
        if (t == QLatin1String("--")) {
            if (config.stopsAtDoubleDash) return true;
            i = next;
            continue;
        }
        if (!t.startsWith(QLatin1Char('-')) || t.size() < 2 || !flagPattern().test(t)) {
            i = next;  // an operand
            continue;
        }
        // Splits at the first "=", so "--format=a=b" gives "--format" and "a=b". "--format=" gives
        // an empty value, which is distinct from having none.
        const qsizetype eq = t.indexOf(QLatin1Char('='));
        const QString flag = eq < 0 ? t : t.left(eq);
        const std::optional<QString> inlineValue = eq < 0 ? std::nullopt : std::optional<QString>(t.mid(eq + 1));
        const auto found = flags.constFind(flag);
        if (found == flags.constEnd()) {
            if (isGit && gitNumeric.test(flag)) {
                i = next;
                continue;
            }
            // Attached numbers: "-A20" splits into "-A" and "20" and passes if the row lists "-A"
            // as number or string.
            if (isGrepLike && !flag.startsWith(QLatin1String("--")) && flag.size() >= 3) {
                const QString prefix = flag.left(2);
                const QString rest = flag.mid(2);
                const auto p = flags.constFind(prefix);
                if (p != flags.constEnd() && allDigits(rest)) {
                    if (*p != FlagArgType::number && *p != FlagArgType::string) return false;
                    if (!validateFlagArgument(rest, *p)) return false;
                    i = next;
                    continue;
                }
            }
            if (flag.startsWith(QLatin1String("--")) || flag.size() <= 2) return false;
            // Bundled short flags: "-rn" passes only if "-r" and "-n" are both listed and neither
            // takes a value.
            for (qsizetype k = 1; k < flag.size(); ++k) {
                const auto c = flags.constFind(QStringLiteral("-") + flag.at(k));
                if (c == flags.constEnd() || *c != FlagArgType::none) return false;
            }
            i = next;
            continue;
        }
        const FlagArgType type = *found;
        if (type == FlagArgType::none) {
            if (inlineValue) return false;
            i = next;
            continue;
        }
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            // The value is the next token, which must exist and not look like a flag; next then
            // skips both tokens.
            if (i + 1 >= tokens.size()) return false;
            const QString &candidate = tokens.at(i + 1);
            if (isFlagLike(candidate)) return false;
            value = candidate;
            next = i + 2;
        }
        // Rejects dash-led strings, except a descending git sort key. That key must be inline, as
        // in "--sort=-refname", because the separate form has already failed the isFlagLike test.
        if (type == FlagArgType::string && value.startsWith(QLatin1Char('-'))) {
            if (!(flag == QLatin1String("--sort") && isGit && descendingSort.test(value))) return false;
        }
        if (!validateFlagArgument(value, type)) return false;
        i = next;
    }
    return true;
}

bool containsVulnerableUncPath(const QString &command) {
    static const EcmaRegex backslashUnc(QStringLiteral(R"(\\\\[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"),
                                        EcmaRegexFlags{true});
    static const EcmaRegex slashUnc(QStringLiteral(R"(//[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"),
                                    EcmaRegexFlags{true});
    static const EcmaRegex slashHost(QStringLiteral(R"(//[^\s\\/]+)"), EcmaRegexFlags{true});
    // Catches mixed separators, two or more backslashes followed by a slash and a host character,
    // which the two patterns above don't cover.
    static const EcmaRegex mixed(QStringLiteral(R"(\\{2,}/[^\s\\/])"));
    static const EcmaRegex sslPort(QStringLiteral(R"(@SSL@\d+)"), EcmaRegexFlags{true});
    static const EcmaRegex portSsl(QStringLiteral(R"(@\d+@SSL)"), EcmaRegexFlags{true});
    static const EcmaRegex davRoot(QStringLiteral("DavWWWRoot"), EcmaRegexFlags{true});

    if (backslashUnc.test(command)) return true;
    if (slashUnc.test(command)) {
        const QRegularExpressionMatch m = slashHost.match(command);
        if (m.hasMatch()) {
            const qsizetype start = m.capturedStart();
            // "scheme://host" is a web address, not a network share.
            if (start == 0 || command.at(start - 1) != QLatin1Char(':')) return true;
        }
    }
    if (mixed.test(command)) return true;
    // The port and SSL marker may come in either order, as in "@SSL@8443" or "@8443@SSL".
    if (sslPort.test(command)) return true;
    if (portSsl.test(command)) return true;
    return davRoot.test(command);
}

}  // namespace tl
