/*
 * Turns the text of the input line into an ordered list of slash commands.
 * generateCommandSuggestions filters the command list, takes search items from a cache, scores
 * them with a bit-parallel approximate search and sorts the hits; an empty query takes another
 * path, which groups commands instead of scoring them. Scoring runs from fuseScoreItem into
 * bitapSearch, with one alphabet built from the same query, and lower totals are better. The
 * searched text is lower-cased on the way but the query is not, so callers must pass it
 * lower-cased. The cache is a function-level static shared between calls.
 */
#include "prompts/commands/command_suggestions.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "utils/bash/shell_tokens.h"

namespace tl {

namespace {

constexpr double kBitapThreshold = 0.3;
constexpr double kBitapDistance = 100.0;
// One bit per pattern character has to fit into the quint32 masks used by the search.
constexpr int kBitapMaxBits = 32;
// Divides a field's weight to give its exponent: 3 / 7.5 = 0.4 for the name, about 0.27 for a name
// part and about 0.07 for a description word.
constexpr double kSuggestionWeightTotal = 7.5;

// The share of wrong characters plus a penalty for starting late: one error in five characters at
// position 3 gives 0.2 + 0.03 = 0.23, which is within the threshold. One error in three characters
// is already 0.33, so queries of up to three characters must match without errors.
double bitapScore(int errors, int position, int patternLength) {
    return double(errors) / patternLength + std::abs(position) / kBitapDistance;
}

// Has to accept the same characters as the class in the pattern of findMidInputSlashCommand, which
// finds the token that this function then extends.
bool isSlashNameChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u':' ||
           c == u'-';
}

QString loadedFromName(LoadedFrom value) {
    // Indexed by the numeric value of the enumerator, so the order and length of this array must
    // follow LoadedFrom.
    static const char *const names[] = {"bundled", "commandsDeprecated", "managed", "mcp", "plugin", "skills"};
    return QString::fromLatin1(names[static_cast<int>(value)]);
}

struct SuggestionSearchItem {
    CommandPtr command;
    QString name;
    QStringList nameParts;
    QStringList descriptionWords;
};

SuggestionSearchItem toSearchItem(const CommandPtr &command) {
    SuggestionSearchItem item;
    item.command = command;
    item.name = getCommandName(*command);
    static const QRegularExpression separators(QStringLiteral("[:_-]"));
    QStringList parts = item.name.split(separators, Qt::SkipEmptyParts);
    // A name with a single part leaves nameParts empty; otherwise the same text would be scored
    // twice, as name and as part. "git:commit-push" gives "git", "commit" and "push".
    if (parts.size() >= 2) item.nameParts = parts;
    for (const QString &word : command->description.split(u' ')) {
        const QString cleaned = cleanWord(word);
        if (!cleaned.isEmpty()) item.descriptionWords << cleaned;
    }
    return item;
}

/// The search items of the last command list passed in, reused while the same list (the same
/// records in the same vector) comes again: suggestions are recomputed on every keystroke.
const std::vector<SuggestionSearchItem> &cachedSearchItems(const CommandList &commands,
                                                           const std::vector<CommandPtr> &visible) {
    static const void *cachedData = nullptr;
    static CommandList cachedList;
    static std::vector<SuggestionSearchItem> cachedItems;
    const bool same = cachedData == commands.data() && cachedList.size() == commands.size() &&
                      std::equal(cachedList.begin(), cachedList.end(), commands.begin());
    if (!same) {
        cachedData = commands.data();
        // The copy shares ownership of the records, so none can be freed and have its address
        // taken by a new command that would then compare equal.
        cachedList = commands;
        cachedItems.clear();
        cachedItems.reserve(visible.size());
        for (const CommandPtr &c : visible) cachedItems.push_back(toSearchItem(c));
    }
    return cachedItems;
}

// The product of score^(weight / 7.5) over the fields that matched; none when nothing matched.
std::optional<double> fuseScoreItem(const SuggestionSearchItem &item, const QString &query, const PatternAlphabet &alphabet) {
    // Scores stay between 0.001 and 1, so each further field that matches multiplies the total by
    // a factor below 1 and improves it. A perfect name match alone gives 0.001^0.4, about 0.063.
    std::vector<std::pair<double, double>> kept;
    auto search = [&](const QString &text, double weight) {
        if (text.isEmpty()) return;
        const BitapResult r = bitapSearch(text.toLower(), query, alphabet);
        if (r.isMatch) kept.emplace_back(r.score, weight);
    };
    search(item.name, 3);
    for (const QString &part : item.nameParts) search(part, 2);
    for (const QString &word : item.descriptionWords) search(word, 0.5);
    if (kept.empty()) return std::nullopt;
    double total = 1;
    for (const auto &[score, weight] : kept) total *= std::pow(score, weight / kSuggestionWeightTotal);
    return total;
}

SlashCommandSuggestion createSuggestion(const CommandPtr &command) {
    SlashCommandSuggestion s;
    s.id = getCommandId(*command);
    s.displayText = u'/' + getCommandName(*command);
    s.description = formatDescriptionWithSource(*command);
    if (command->isPrompt()) {
        const auto &prompt = static_cast<const PromptCommand &>(*command);
        if (!prompt.argumentNames.isEmpty())
            s.description += QStringLiteral(" (arguments: ") + prompt.argumentNames.join(QStringLiteral(", ")) + u')';
    }
    s.command = command;
    return s;
}

// The result indexes the array of five groups in generateCommandSuggestions and sets the order in
// which they are listed, so it must stay within 0 to 4.
int originGroup(const Command &command) {
    if (!command.isPrompt()) return 0;
    switch (command.source) {
    case CommandSource::userSettings:
    case CommandSource::localSettings: return 1;
    case CommandSource::projectSettings: return 2;
    case CommandSource::policySettings: return 3;
    default: return 4;
    }
}

}  // namespace

bool isCommandInput(const QString &text) { return text.startsWith(u'/'); }

// "/commit fix" has arguments and ends the suggestions; "/commit " does not yet, so the command is
// still offered right after the blank is typed.
bool hasCommandArgs(const QString &text) {
    return isCommandInput(text) && text.contains(u' ') && !text.endsWith(u' ');
}

// Finds the slash token the cursor stands in or right behind, when the text itself is no command.
// For "see /com now" with the cursor at 6, the text up to the cursor matches from 3, the slash is
// at 4, and the token is extended past the cursor to "/com".
std::optional<MidInputSlashCommand> findMidInputSlashCommand(const QString &text, int cursor) {
    if (isCommandInput(text)) return std::nullopt;
    const int at = std::clamp(cursor, 0, int(text.size()));
    static const QRegularExpression pattern(QStringLiteral("\\s/([a-zA-Z0-9_:-]*)$"));
    const QRegularExpressionMatch m = pattern.match(text.left(at));
    if (!m.hasMatch()) return std::nullopt;
    const int matchStart = int(m.capturedStart(0));
    const int slash = matchStart + 1;
    int end = slash + 1;
    while (end < text.size() && isSlashNameChar(text.at(end))) ++end;
    const QString word = text.mid(slash + 1, end - slash - 1);
    // "$" also matches before a final line break, so a cursor just behind that break would still
    // find the token. With "see /com" and a line break, 3 + 3 + 2 = 8 is less than the cursor at
    // 9, and the match is refused.
    if (matchStart + int(word.size()) + 2 < at) return std::nullopt;
    return MidInputSlashCommand{u'/' + word, slash};
}

std::optional<double> commandMatchTotal(const Command &command, const QString &query) {
    if (query.isEmpty() || query.size() > kBitapMaxBits) return std::nullopt;
    // The empty deleter makes this a pointer without ownership, which is enough because the search
    // item does not outlive the call.
    auto shared = std::shared_ptr<const Command>(&command, [](const Command *) {});
    return fuseScoreItem(toSearchItem(shared), query, createPatternAlphabet(query));
}

// Keeps ASCII letters and digits only: "(PDF)," becomes "pdf", and a word without such characters
// becomes empty and is not searched.
QString cleanWord(const QString &word) {
    QString out;
    for (const QChar c : word.toLower())
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) out += c;
    return out;
}

// Joins name and origin, so commands of the same name from different origins stay apart when
// suggestions are checked for duplicates.
QString getCommandId(const Command &command) {
    const QString name = getCommandName(command);
    if (!command.isPrompt()) return name + QStringLiteral(":local");
    // Plugin information carries no qualified id in this build, so plugin commands fall back to
    // their origin's name like every other prompt command.
    return name + u':' + (command.loadedFrom ? loadedFromName(*command.loadedFrom) : QStringLiteral("unknown"));
}

QString formatDescriptionWithSource(const Command &command) {
    if (!command.isPrompt() || !command.loadedFrom) return command.description;
    switch (*command.loadedFrom) {
    case LoadedFrom::plugin: return command.description + QStringLiteral(" (plugin)");
    case LoadedFrom::bundled: return command.description + QStringLiteral(" (bundled)");
    default: return command.description;
    }
}

PatternAlphabet createPatternAlphabet(const QString &pattern) {
    PatternAlphabet alphabet;
    const int m = int(pattern.size());
    // A pattern longer than the mask has no bits (the search refuses it): shifting past the
    // mask's width is undefined.
    if (m > kBitapMaxBits) return alphabet;
    // The last character has bit 0 and the first the highest bit, because the text is scanned from
    // right to left. "aba" gives a = 101 and b = 010 in binary.
    for (int i = 0; i < m; ++i) alphabet[pattern.at(i)] |= (quint32(1) << (m - 1 - i));
    return alphabet;
}

// Runs one round for each number of allowed errors, starting with none, and tightens the threshold
// with every better hit. The alphabet must come from the same pattern, and the case of both texts
// must already agree.
BitapResult bitapSearch(const QString &text, const QString &pattern, const PatternAlphabet &alphabet) {
    const int m = int(pattern.size());
    const int n = int(text.size());
    if (m > kBitapMaxBits || m == 0) return {false, 1.0};
    double threshold = kBitapThreshold;
    // Exact occurrences lower the threshold before the scan: "com" in "my-compact" starts at 3, so
    // anything worse than 0.03 is ruled out at once.
    for (qsizetype at = text.indexOf(pattern, 0); at >= 0; at = text.indexOf(pattern, at + m))
        threshold = std::min(threshold, bitapScore(0, int(at), m));

    int best = -1;
    double finalScore = 1;
    int binMax = m + n;
    const quint32 mask = quint32(1) << (m - 1);
    std::vector<quint32> previous;
    auto prevAt = [&](int j) -> quint32 { return j >= 0 && j < int(previous.size()) ? previous[std::size_t(j)] : 0; };
    for (int i = 0; i < m; ++i) {
        int lo = 0;
        int mid = binMax;
        // Binary search for the furthest position at which i errors still fit the threshold. The
        // result also caps the next round, since more errors leave less room for distance.
        while (lo < mid) {
            if (bitapScore(i, mid, m) <= threshold) lo = mid;
            else binMax = mid;
            mid = (binMax - lo) / 2 + lo;
        }
        binMax = mid;
        const int start = 1;
        const int finish = std::min(mid, n) + m;
        std::vector<quint32> row(std::size_t(finish + 2), 0);
        // Seeds the right edge with the last i pattern characters counted as already missing from
        // the text.
        row[std::size_t(finish + 1)] = i >= 32 ? ~quint32(0) : (quint32(1) << i) - 1;
        for (int j = finish; j >= start; --j) {
            const int p = j - 1;
            const quint32 c = p < n ? alphabet.value(text.at(p), 0) : 0;
            quint32 cell = ((row[std::size_t(j + 1)] << 1) | 1) & c;
            // Spends one more error on the previous round's states: a replaced character, a
            // pattern character missing from the text, or an extra character in the text.
            if (i > 0) cell |= ((prevAt(j + 1) | prevAt(j)) << 1) | 1 | prevAt(j + 1);
            row[std::size_t(j)] = cell;
            if (cell & mask) {
                finalScore = bitapScore(i, p, m);
                if (finalScore <= threshold) {
                    threshold = finalScore;
                    best = p;
                    if (best <= 0) break;
                }
            }
        }
        // Stops when one more error would miss the threshold even at position 0. After an exact
        // hit at the start the threshold is 0, so the first round is the last.
        if (bitapScore(i + 1, 0, m) > threshold) break;
        previous = std::move(row);
    }
    // The floor of 0.001 keeps a perfect match from making the whole product in fuseScoreItem
    // zero, which would hide the other fields.
    return {best >= 0, std::max(0.001, finalScore)};
}

std::vector<SlashCommandSuggestion> generateCommandSuggestions(const QString &text, const CommandList &commands,
                                                               const SkillUsageScore &usage) {
    if (!isCommandInput(text) || hasCommandArgs(text)) return {};
    const QString query = text.mid(1).toLower().trimmed();
    // Commands that are not prompts count as unused, as does everything when no usage callback is
    // given.
    auto usageOf = [&](const Command &c) { return c.isPrompt() && usage ? usage(getCommandName(c)) : 0.0; };

    std::vector<CommandPtr> visible;
    for (const CommandPtr &c : commands)
        if (c && !c->isHidden) visible.push_back(c);

    std::vector<SlashCommandSuggestion> out;
    if (query.isEmpty()) {
        std::vector<CommandPtr> recent;
        for (const CommandPtr &c : visible)
            if (c->isPrompt() && usageOf(*c) > 0) recent.push_back(c);
        // The stable sort leaves commands with equal usage in list order before the list is cut to
        // five.
        std::stable_sort(recent.begin(), recent.end(),
                         [&](const CommandPtr &a, const CommandPtr &b) { return usageOf(*a) > usageOf(*b); });
        if (recent.size() > 5) recent.resize(5);
        QSet<QString> taken;
        for (const CommandPtr &c : recent) taken.insert(getCommandId(*c));
        std::vector<CommandPtr> groups[5];
        for (const CommandPtr &c : visible)
            if (!taken.contains(getCommandId(*c))) groups[originGroup(*c)].push_back(c);
        for (const CommandPtr &c : recent) out.push_back(createSuggestion(c));
        for (auto &group : groups) {
            std::stable_sort(group.begin(), group.end(), [](const CommandPtr &a, const CommandPtr &b) {
                return getCommandName(*a) < getCommandName(*b);
            });
            for (const CommandPtr &c : group) out.push_back(createSuggestion(c));
        }
        return out;
    }

    // A hidden command is offered only when its full name is typed and no visible command has that
    // name.
    CommandPtr hiddenExact;
    for (const CommandPtr &c : commands)
        if (c && c->isHidden && getCommandName(*c).toLower() == query) {
            hiddenExact = c;
            break;
        }
    if (hiddenExact)
        for (const CommandPtr &c : visible)
            if (getCommandName(*c).toLower() == query) hiddenExact = nullptr;

    if (query.size() <= kBitapMaxBits) {
        const PatternAlphabet alphabet = createPatternAlphabet(query);
        // Holds the lower-cased name and the usage, so the sort does not compute them again for
        // each comparison.
        struct Ranked {
            CommandPtr command;
            QString name;
            double total;
            double usage;
        };
        std::vector<Ranked> ranked;
        for (const SuggestionSearchItem &item : cachedSearchItems(commands, visible)) {
            if (const std::optional<double> total = fuseScoreItem(item, query, alphabet))
                ranked.push_back({item.command, item.name.toLower(), *total, usageOf(*item.command)});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked &a, const Ranked &b) {
            const bool aExact = a.name == query, bExact = b.name == query;
            if (aExact != bExact) return aExact;
            const bool aPrefix = a.name.startsWith(query), bPrefix = b.name.startsWith(query);
            if (aPrefix != bPrefix) return aPrefix;
            // Among names that start with the query the shorter one wins: "com" puts "commit"
            // before "compact".
            if (aPrefix && a.name.size() != b.name.size()) return a.name.size() < b.name.size();
            if (std::abs(a.total - b.total) > 0.1) return a.total < b.total;
            return a.usage > b.usage;
        });
        for (const Ranked &r : ranked) out.push_back(createSuggestion(r.command));
    }
    // Also reached by queries too long for the fuzzy search, which otherwise give an empty list.
    if (hiddenExact) {
        const QString id = getCommandId(*hiddenExact);
        if (std::none_of(out.begin(), out.end(), [&](const SlashCommandSuggestion &s) { return s.id == id; }))
            out.insert(out.begin(), createSuggestion(hiddenExact));
    }
    return out;
}

QStringList parseArguments(const QString &args) {
    if (args.trimmed().isEmpty()) return {};
    try {
        QStringList words;
        // Tokens other than words are dropped.
        for (const ShellToken &token : tokenizeShell(args))
            if (const auto *word = std::get_if<ShellWord>(&token)) words << word->text;
        return words;
    } catch (const ShellParseException &) {
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        return args.split(blanks, Qt::SkipEmptyParts);
    }
}

// With the names "file" and "line" and one argument typed, the hint is "[line]". Only the number
// of typed arguments counts, not their values.
std::optional<QString> generateProgressiveArgumentHint(const QStringList &names, const QStringList &typed) {
    if (typed.size() >= names.size()) return std::nullopt;
    QStringList rest;
    for (qsizetype i = typed.size(); i < names.size(); ++i) rest << u'[' + names.at(i) + u']';
    return rest.join(u' ');
}

}  // namespace tl
