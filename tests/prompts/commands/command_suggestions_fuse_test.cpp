// The suggestions' fuzzy matcher against the reference library it follows (fuse.js from npm,
// run with node): single searches and weighted command totals must give the same scores.
#include "support/test_paths.h"
#include <gtest/gtest.h>
#include "support/peer_required.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "prompts/commands/command_suggestions.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The path starts at the source folder, so the script is found whatever folder the test is started
// from.
const QString kPeerDir = tl::test::sourceDir() + QStringLiteral("/tests/prompts/commands/fuse_peer");

/// The reference's answer for `request`, or none (with the reason) when it cannot run here.
std::optional<Json> referenceScores(const Json &request, QString &why) {
    // The two checks run before the process starts, so the reason can name what has to be
    // installed.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        why = QStringLiteral("node is not installed");
        return std::nullopt;
    }
    if (!QFileInfo::exists(kPeerDir + QStringLiteral("/node_modules/fuse.js"))) {
        why = QStringLiteral("fuse.js is not installed; run scripts/install-deps.sh (npm ci in ") + kPeerDir + u')';
        return std::nullopt;
    }
    QProcess p;
    p.start(node, {kPeerDir + QStringLiteral("/score.mjs")});
    p.write(QByteArray::fromStdString(request.dump()));
    // Closing the channel marks the end of the request; a script that reads its input to the end
    // would otherwise wait until the timeout.
    p.closeWriteChannel();
    // Running longer than 30 seconds or a non-zero exit code counts as no answer, and whatever the
    // script wrote to its error output becomes the reason.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        why = QString::fromUtf8(p.readAllStandardError());
        return std::nullopt;
    }
    return Json::parse(p.readAllStandardOutput().toStdString());
}

// Sets just the two fields that the comparison sends to the reference; the rest keeps its
// defaults.
std::shared_ptr<PromptCommand> named(const QString &name, const QString &description) {
    auto c = std::make_shared<PromptCommand>();
    c->name = name;
    c->description = description;
    return c;
}

}  // namespace

TEST(CommandSuggestionsReference, BitapScoresMatchTheReference) {
    // The texts and patterns are crossed, 12 by 19, which mixes exact names, prefixes, dropped or
    // swapped letters and plain misses.
    const QStringList texts{"compact",      "context", "commit",  "security-review", "release-notes",
                            "reload-plugins", "conversation", "summarization", "pull", "request", "session", "a"};
    const QStringList patterns{"co",     "com",  "comit",   "cmpact", "contxt", "rev", "relase", "plug",
                               "secrity", "ses",  "sesion", "xyz",    "t",      "quest", "commit", "notes",
                               "reqeust", "summarisation", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    // All pairs travel in one request, so node starts once and answer i belongs to pair i.
    Json pairs = Json::array();
    for (const QString &t : texts)
        for (const QString &p : patterns) pairs.push_back({{"text", t.toStdString()}, {"pattern", p.toStdString()}});
    QString why;
    const std::optional<Json> reference = referenceScores(Json{{"pairs", pairs}}, why);
    if (!reference) TL_PEER_MISSING() << why.toStdString();

    int matched = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Text and pattern are read back from the request itself, which keeps them in step with
        // the index into the answer.
        const QString text = QString::fromStdString(pairs[i]["text"].get<std::string>());
        const QString pattern = QString::fromStdString(pairs[i]["pattern"].get<std::string>());
        SCOPED_TRACE((text + QStringLiteral(" / ") + pattern).toStdString());
        // The alphabet must be built from the same pattern that is searched for, so it is made
        // anew for each pair.
        const BitapResult ours = bitapSearch(text, pattern, createPatternAlphabet(pattern));
        const Json &theirs = (*reference)["pairs"][i];
        // A null answer means that the reference found no match. Both sides must agree on that
        // before there is a score to compare.
        ASSERT_EQ(ours.isMatch, !theirs.is_null());
        if (theirs.is_null()) continue;
        ++matched;
        // The reference scores a text equal to the pattern 0 before searching; the search gives 0.001.
        const double expected = text == pattern ? 0.001 : std::max(0.001, theirs.get<double>());
        // The lower bound of 0.001 is applied to the reference's value too, so a 0 from it is
        // compared as 0.001.
        EXPECT_NEAR(ours.score, expected, 1e-12);
    }
    EXPECT_GT(matched, 20) << "the table exercises fuzzy matches, not only misses";
}

TEST(CommandSuggestionsReference, WeightedTotalsMatchTheReference) {
    // The two added commands bring names with a colon and an underscore and descriptions of
    // several words, next to the built-in names.
    CommandList commands = builtInCommands();
    commands.push_back(named(QStringLiteral("plugin:deploy-app"), QStringLiteral("Deploy the app to staging, then production")));
    commands.push_back(named(QStringLiteral("pdf_tools"), QStringLiteral("Read, merge and split PDF files")));
    const QStringList queries{"co", "comit", "cmpact", "rev", "relase", "plug", "sec", "ses", "contxt", "dep", "deply",
                              "pdf", "summ", "stag", "xyz", "prod", "curent"};
    // The list is built in the order of the commands and the queries in theirs, so the answer can
    // be read by query index first and command index second.
    Json list = Json::array();
    for (const CommandPtr &c : commands)
        list.push_back({{"name", getCommandName(*c).toStdString()}, {"description", c->description.toStdString()}});
    Json q = Json::array();
    for (const QString &query : queries) q.push_back(query.toStdString());
    QString why;
    const std::optional<Json> reference = referenceScores(Json{{"commands", list}, {"queries", q}}, why);
    if (!reference) TL_PEER_MISSING() << why.toStdString();

    int compared = 0;
    for (qsizetype qi = 0; qi < queries.size(); ++qi)
        for (std::size_t ci = 0; ci < commands.size(); ++ci) {
            const Json &theirs = (*reference)["items"][std::size_t(qi)][ci];
            // Such pairs are skipped because the reference treats a text equal to the query
            // specially, as the single searches above show.
            if (theirs.is_string()) continue;  // a whole field equal to the query
            SCOPED_TRACE((queries[qi] + QStringLiteral(" / ") + commands[ci]->name).toStdString());
            const std::optional<double> ours = commandMatchTotal(*commands[ci], queries[qi]);
            // An empty optional on our side has to meet a null from the reference: the query
            // matched the command nowhere.
            ASSERT_EQ(ours.has_value(), !theirs.is_null());
            if (!ours) continue;
            ++compared;
            // A total is made up of several weighted scores, so more rounding difference is
            // allowed here than for a single search.
            EXPECT_NEAR(*ours, theirs.get<double>(), 1e-9);
        }
    // Without this the test could pass with each pair skipped or unmatched.
    EXPECT_GT(compared, 20);
}

TEST(CommandSuggestions, UsageBreaksTiesButNeverBeatsANameMatch) {
    // Two skills share one description, so a query that hits just the description gives them equal
    // totals. The third has other words there and drops out for "/keep".
    auto often = named(QStringLiteral("notes-often"), QStringLiteral("Keep notes"));
    auto rarely = named(QStringLiteral("notes-rarely"), QStringLiteral("Keep notes"));
    auto exact = named(QStringLiteral("xnotes"), QStringLiteral("Other"));
    // The less used skill is put first, so keeping the input order would not give the expected
    // result.
    const CommandList commands{rarely, often, exact};
    const auto usage = [](const QString &name) { return name == u"notes-often" ? 5.0 : name == u"notes-rarely" ? 1.0 : 0.0; };
    QStringList labels;
    for (const auto &s : generateCommandSuggestions(QStringLiteral("/keep"), commands, usage)) labels << s.displayText;
    EXPECT_EQ(labels, (QStringList{"/notes-often", "/notes-rarely"})) << "equal totals: the more used skill first";
    labels.clear();
    // "notes-r" is a prefix of just one name. That command has a usage of 1.0 against 5.0 for the
    // other and must still come first.
    for (const auto &s : generateCommandSuggestions(QStringLiteral("/notes-r"), commands, usage)) labels << s.displayText;
    // An empty list must end the test here, because first() needs at least one element.
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first(), QStringLiteral("/notes-rarely")) << "a prefix match outranks usage";
}

}  // namespace TL_UNITY_ID
