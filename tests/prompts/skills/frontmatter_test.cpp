/*
 * Checks the path from the text of a skill or agent file to typed settings: the block between the
 * dashes is split off, read as YAML, repaired once if it is malformed, and then mapped key by key
 * with defaults for what is absent or unusable. Small helpers build whole documents, so most cases
 * state only the YAML they care about. The last test feeds the same documents to Python's yaml
 * module and compares the resulting JSON values.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "prompts/skills/frontmatter.h"
#include "support/qt_gtest_printers.h"
#include "support/peer_required.h"
#include "support/unity_id.h"
#include "support/yaml_bomb.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

QString doc(const QString &yaml, const QString &body = QStringLiteral("Body line\n")) {
    return QStringLiteral("---\n") + yaml + QStringLiteral("\n---\n") + body;
}

// The default name "fallback" lets a case leave out the name key; without either one, parsing
// throws. The default body supplies the description when the YAML has no usable one.
SkillFrontmatter skillOf(const QString &yaml, const QString &body = QStringLiteral("Body line\n")) {
    return parseSkillFile(doc(yaml, body), QStringLiteral("fallback")).frontmatter;
}

}  // namespace

TEST(Frontmatter, SplittingFindsTheClosingDashesOnlyAfterTheOpeningLine) {
    // The closing search starts after "---\n": an empty block right at the top is no block.
    const auto [body, fm] = splitFrontmatter(QStringLiteral("---\n---\nBody"));
    EXPECT_EQ(body, QStringLiteral("---\n---\nBody"));
    EXPECT_TRUE(fm.empty());

    // Line endings are normalised in the body as well as in the block, so both spellings must give
    // equal results and the body ends in a bare newline.
    const auto [crlfBody, crlfFm] = splitFrontmatter(QStringLiteral("---\r\nname: a\r\n---\r\nText\r\n"));
    const auto [lfBody, lfFm] = splitFrontmatter(QStringLiteral("---\nname: a\n---\nText\n"));
    EXPECT_EQ(crlfBody, lfBody);
    EXPECT_EQ(crlfFm, lfFm);
    EXPECT_EQ(lfBody, QStringLiteral("Text\n"));

    // A fourth dash stays at the start of the body.
    EXPECT_EQ(splitFrontmatter(QStringLiteral("---\nname: a\n----\nText")).first, QStringLiteral("-\nText"));
    // Roots that are no mapping give an empty map.
    EXPECT_TRUE(splitFrontmatter(doc(QStringLiteral("- a\n- b"))).second.empty());
    EXPECT_TRUE(splitFrontmatter(doc(QStringLiteral("just text"))).second.empty());
}

TEST(Frontmatter, MalformedYamlIsRepairedOnceThenIgnored) {
    // The second ": " makes this invalid as a plain YAML value. The repair quotes the value, and
    // the whole text after the first colon comes through.
    EXPECT_EQ(skillOf(QStringLiteral("description: Use when: editing")).description, QStringLiteral("Use when: editing"));
    // Only keys at the start of a line are repaired. The value of a is quoted, with its inner
    // quotes escaped, while the indented b line stays as it is even though its brace is never
    // closed.
    EXPECT_EQ(quoteProblematicValues(QStringLiteral("a: x \"y\" #z\n  b: {c")), QStringLiteral("a: \"x \\\"y\\\" #z\"\n  b: {c"));
    // Still broken after the repair: no frontmatter, so the default name and the body decide.
    const ParsedSkillFile parsed = parseSkillFile(doc(QStringLiteral("name: [unclosed\n  - x: {")), QStringLiteral("dflt"));
    EXPECT_EQ(parsed.frontmatter.name, QStringLiteral("dflt"));
    EXPECT_EQ(parsed.frontmatter.description, QStringLiteral("Body line"));
    // The YAML is valid here, but there is neither a name key nor a default name, and that alone
    // is an error.
    EXPECT_THROW(parseSkillFile(doc(QStringLiteral("description: x"))), FrontmatterFormatError);
    try {
        parseAgentFile(QStringLiteral("no frontmatter"));
        FAIL();
    } catch (const FrontmatterFormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Agent file must declare a \"name\" (or a default name)"));
    }
}

TEST(Frontmatter, AliasesThatStandForTooManyValuesGiveNoFrontmatter) {
    // Six levels stand for a million values; walking them (once per reader) would hold the
    // loader for seconds, and nine levels for good. Aliases a real file uses still read.
    const struct {
        const char *name;
        QString yaml;
        const char *expectedName;
        bool keepsBoom;
    } cases[] = {
        {"a million values behind a few lines", test::yamlAliasBomb(6, QStringLiteral("name: evil\ndescription: d")), "dflt", false},
        {"the same shape, small", test::yamlAliasBomb(2, QStringLiteral("name: fine\ndescription: d")), "fine", true},
        {"a shared value", QStringLiteral("tools: &t [Read, Grep]\nallowed-tools: *t\nname: shared\ndescription: d"), "shared", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // In the refused case neither boom nor name gets through, so the name falls back to dflt.
        // The shared-value document has no boom key to begin with; its keepsBoom is false for that
        // reason, and its own name shows that it was read.
        const Json fm = parseYaml(c.yaml);
        EXPECT_EQ(fm.contains("boom"), c.keepsBoom);
        const ParsedSkillFile parsed = parseSkillFile(doc(c.yaml), QStringLiteral("dflt"));
        EXPECT_EQ(parsed.frontmatter.name, QString::fromUtf8(c.expectedName));
    }
    EXPECT_EQ(parseYaml(QStringLiteral("tools: &t [Read, Grep]\nallowed: *t")).at("allowed"), Json::array({"Read", "Grep"}));
}

// Values are judged by their YAML type. The word yes is a string here, not a boolean, so
// user-invocable becomes false, and a quoted "True" does not switch disable-model-invocation on. A
// number can serve as a description, but a list cannot, and then the body's first line takes over.
TEST(Frontmatter, SkillKeysReadAsTheTableSays) {
    const QString longLine(150, u'x');
    struct Case {
        const char *yaml;
        std::function<void(const SkillFrontmatter &)> check;
    };
    // An absent key and an unusable one can differ: without platforms the list is desktop, yet a
    // bare string there gives an empty list. Commas separate paths only outside braces, so
    // "a/{b,c}/x, d" becomes a/b/x, a/c/x and d. Patterns that match everything leave paths unset.
    // In the hooks rows the stray 7 is dropped while its valid neighbour stays, but an unknown
    // hook type leaves hooks unset.
    const std::vector<Case> cases = {
        {"description: 42", [](const SkillFrontmatter &f) { EXPECT_EQ(f.description, QStringLiteral("42")); EXPECT_TRUE(f.hasUserSpecifiedDescription); }},
        {"description: [a, b]", [](const SkillFrontmatter &f) { EXPECT_EQ(f.description, QStringLiteral("Body line")); EXPECT_FALSE(f.hasUserSpecifiedDescription); }},
        {"user-invocable: yes", [](const SkillFrontmatter &f) { EXPECT_FALSE(f.userInvocable); }},
        {"name: x", [](const SkillFrontmatter &f) { EXPECT_TRUE(f.userInvocable); EXPECT_EQ(f.platforms, QStringList{"desktop"}); }},
        {"disable-model-invocation: True", [](const SkillFrontmatter &f) { EXPECT_TRUE(f.disableModelInvocation); }},
        {"disable-model-invocation: \"True\"", [](const SkillFrontmatter &f) { EXPECT_FALSE(f.disableModelInvocation); }},
        {"model: inherit", [](const SkillFrontmatter &f) { EXPECT_EQ(f.model, std::nullopt); }},
        {"model: Inherit", [](const SkillFrontmatter &f) { EXPECT_EQ(f.model, QStringLiteral("Inherit")); }},
        {"platforms: desktop", [](const SkillFrontmatter &f) { EXPECT_TRUE(f.platforms.isEmpty()); }},
        {"allowed-tools: \" Bash(git add:*) , Read ,\"",
         [](const SkillFrontmatter &f) { EXPECT_EQ(f.allowedTools, (QStringList{"Bash(git add:*)", "Read"})); }},
        {"arguments: file 2 target", [](const SkillFrontmatter &f) { EXPECT_EQ(f.argumentNames, (QStringList{"file", "target"})); }},
        {"paths: src/**", [](const SkillFrontmatter &f) { EXPECT_EQ(f.paths, QStringList{"src"}); }},
        {"paths: ['**', '/**']", [](const SkillFrontmatter &f) { EXPECT_EQ(f.paths, std::nullopt); }},
        {"paths: a/{b,c}/x, d", [](const SkillFrontmatter &f) { EXPECT_EQ(f.paths, (QStringList{"a/b/x", "a/c/x", "d"})); }},
        {"shell: \" PowerShell \"", [](const SkillFrontmatter &f) { EXPECT_EQ(f.shell, FrontmatterShell::powershell); }},
        {"shell: zsh", [](const SkillFrontmatter &f) { EXPECT_EQ(f.shell, std::nullopt); }},
        {"effort: HIGH", [](const SkillFrontmatter &f) { EXPECT_EQ(f.effort, EffortValue(EffortLevelValue{EffortLevel::high})); }},
        {"effort: \"2048\"", [](const SkillFrontmatter &f) { EXPECT_EQ(f.effort, EffortValue(EffortNumericValue{2048})); }},
        {"context: fork\nagent: Explore", [](const SkillFrontmatter &f) { EXPECT_EQ(f.context, QStringLiteral("fork")); EXPECT_EQ(f.agent, QStringLiteral("Explore")); }},
        {"hooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n          command: echo hi\n    - 7",
         [](const SkillFrontmatter &f) {
             // The fatal form leaves the lambda before the next line can dereference an empty
             // optional.
             ASSERT_TRUE(f.hooks);
             EXPECT_EQ(f.hooks->at("PreToolUse").size(), 1u);
         }},
        {"hooks:\n  PreToolUse:\n    - hooks:\n        - type: nonsense", [](const SkillFrontmatter &f) { EXPECT_EQ(f.hooks, std::nullopt); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        c.check(skillOf(QString::fromUtf8(c.yaml)));
    }
    EXPECT_EQ(skillOf(QStringLiteral("name: x"), QStringLiteral("\n\n## The heading\nmore")).description, QStringLiteral("The heading"));
    // A description taken from the body is cut to 100 characters: 97 of the 150 are kept and three
    // dots follow.
    EXPECT_EQ(skillOf(QStringLiteral("name: x"), longLine).description, QString(97, u'x') + QStringLiteral("..."));
}

TEST(Frontmatter, AgentKeysReadAsTheTableSays) {
    const auto agent = [](const char *yaml) { return parseAgentFile(doc(QString::fromUtf8(yaml)), QStringLiteral("a")).frontmatter; };
    // An unset tools value and an empty list are different results. A star gives the same unset
    // value as no key, even beside other names, while an explicit [] stays an empty list.
    EXPECT_EQ(agent("tools: \"*\"").tools, std::nullopt);
    EXPECT_EQ(agent("name: a").tools, std::nullopt);
    EXPECT_EQ(agent("tools: [Read, \"*\"]").tools, std::nullopt);
    EXPECT_EQ(agent("tools: []").tools, QStringList());
    // A fraction is cut towards zero, so 2.7 gives 2. A negative number or a quoted one leaves the
    // limit unset.
    EXPECT_EQ(agent("maxTurns: 2.7").maxTurns, 2);
    EXPECT_EQ(agent("maxTurns: -1").maxTurns, std::nullopt);
    EXPECT_EQ(agent("maxTurns: \"5\"").maxTurns, std::nullopt);
    // Agents keep inherit as a value and lower-case it, whereas a skill turns inherit into an
    // unset model and leaves Inherit untouched.
    EXPECT_EQ(agent("model: Inherit").model, QStringLiteral("inherit"));
    EXPECT_EQ(agent("when-to-use: later").whenToUse, QStringLiteral("later"));
    EXPECT_EQ(agent("background: true").background, true);
    EXPECT_EQ(agent("background: false").background, std::nullopt);
    // The name and the inline mapping are kept; the bare number 3 is dropped.
    EXPECT_EQ(agent("mcpServers: [github, {x: {command: y}}, 3]").mcpServers->size(), 2u);
}

// The YAML reader agrees with an independent implementation on documents whose meaning does
// not differ between YAML versions (PyYAML reads YAML 1.1, where "yes" is a boolean).
TEST(Frontmatter, ValuesAgreeWithPyYaml) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) TL_PEER_MISSING() << "python3 is not installed";
    const QStringList documents = {
        QStringLiteral("name: review\ndescription: \"Reviews: the diff\"\ncount: 12\nratio: 0.5\nflag: false\nnothing: ~"),
        QStringLiteral("list:\n  - one\n  - 2\n  - {k: v, n: [1, 2]}\nmulti: |\n  line one\n  line two\nfolded: >\n  a\n  b\n"),
        QStringLiteral("quoted: 'it''s'\nescaped: \"tab\\there\"\nempty:\nanchor: &a x\nref: *a"),
        QStringLiteral("description: Use when: editing\nother: plain"),  // needs the repair on both sides
    };
    // The script repeats the repair in Python: after a parse error it quotes suspicious values of
    // unindented keys and parses again. A root that is no mapping prints {}, to match the empty
    // map of the C++ reader.
    const QString script = QStringLiteral(
        "import sys, json, yaml\n"
        "text = sys.stdin.read()\n"
        "try:\n    v = yaml.safe_load(text)\n"
        "except yaml.YAMLError:\n"
        "    import re\n"
        "    out = []\n"
        "    for line in text.split('\\n'):\n"
        "        m = re.match(r'^([a-zA-Z_-]+):\\s+(.+)$', line)\n"
        "        if m and re.search(r'[{}\\[\\]*&#!|>%@`]|: ', m.group(2)):\n"
        "            line = m.group(1) + ': \"' + m.group(2).replace('\\\\', '\\\\\\\\').replace('\"', '\\\\\"') + '\"'\n"
        "        out.append(line)\n"
        "    v = yaml.safe_load('\\n'.join(out))\n"
        "print(json.dumps(v if isinstance(v, dict) else {}))\n");
    for (const QString &document : documents) {
        SCOPED_TRACE(document.toStdString());
        QProcess process;
        process.start(python, {QStringLiteral("-c"), script});
        ASSERT_TRUE(process.waitForStarted());
        process.write(document.toUtf8());
        // The script reads standard input to its end, so without closing the channel it would wait
        // until the timeout.
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(20000));
        const QByteArray out = process.readAllStandardOutput();
        // A missing yaml module must be told apart from a real script failure before the exit code
        // is asserted.
        if (process.exitCode() != 0 && process.readAllStandardError().contains("No module named 'yaml'"))
            TL_PEER_MISSING() << "python3-yaml is not installed";
        ASSERT_EQ(process.exitCode(), 0);
        const Json expected = Json::parse(out.toStdString());
        const Json actual = parseYaml(document);
        // Both sides are parsed again as plain nlohmann::json, which sorts object keys, so the
        // order of keys cannot cause a mismatch.
        EXPECT_EQ(nlohmann::json::parse(actual.dump()), nlohmann::json::parse(expected.dump()));
    }
}

}  // namespace TL_UNITY_ID
