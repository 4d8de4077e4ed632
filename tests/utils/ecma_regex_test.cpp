#include <gtest/gtest.h>

#include "utils/ecma_regex.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(EcmaRegex, FollowsEcmaScriptSemantics) {
    const struct {
        const char16_t *pattern;
        const char *flags;
        const char16_t *text;
        bool matches;
    } cases[] = {
        // "$" is the very end only: PCRE alone would accept a trailing newline here.
        {u"^pwd$", "", u"pwd", true},
        {u"^pwd$", "", u"pwd\n", false},
        {u"^pwd$", "m", u"pwd\nls", true},
        {u"^ls$", "m", u"pwd\nls", true},
        {u"^ls$", "m", u"pwd\rls", true},
        {u"^ls$", "", u"pwd\nls", false},
        // "\s" covers NBSP, U+FEFF and the line terminators; "\S" excludes them.
        {u"^a\\sb$", "", u"a\u00a0b", true},
        {u"^a\\sb$", "", u"a\ufeffb", true},
        {u"^a\\sb$", "", u"a\u2028b", true},
        {u"^a\\Sb$", "", u"a\u00a0b", false},
        {u"^[\\s,]+$", "", u" ,\u3000", true},
        // "." stops at every line terminator unless dotAll.
        {u"^a.b$", "", u"a\rb", false},
        {u"^a.b$", "", u"a\u2029b", false},
        {u"^a.b$", "s", u"a\nb", true},
        // Unicode escapes and the two empty class forms.
        {u"^\\u00e9$", "", u"\u00e9", true},
        {u"^[^]$", "", u"\n", true},
        {u"[]", "", u"anything", false},
        {u"^ABC$", "i", u"abc", true},
        // a "$" inside a class is literal
        {u"^[$]$", "", u"$", true},
    };
    for (const auto &c : cases) {
        const QString pattern = QString::fromUtf16(c.pattern);
        SCOPED_TRACE(pattern.toStdString() + " /" + c.flags);
        EcmaRegex re(pattern, QString::fromLatin1(c.flags));
        ASSERT_TRUE(re.isValid()) << re.errorString().toStdString() << " from " << re.translated().toStdString();
        EXPECT_EQ(re.test(QString::fromUtf16(c.text)), c.matches);
    }
}

TEST(EcmaRegex, ReplaceAllAndTrim) {
    EcmaRegex re(QStringLiteral("\\s+"));
    EXPECT_EQ(re.replaceAll(QStringLiteral("a \u00a0b\tc"), QStringLiteral("_")), QStringLiteral("a_b_c"));
    EXPECT_EQ(ecmaTrim(QStringLiteral("\ufeff x \u2028")), QStringLiteral("x"));
    EXPECT_FALSE(EcmaRegex(QStringLiteral("(")).isValid());
    EXPECT_FALSE(EcmaRegex(QStringLiteral("(")).test(QStringLiteral("(")));
}

}  // namespace TL_UNITY_ID
