/*
 * Checks which output files are found in a shell command and which targets are flagged because
 * their name can't be known in advance. renderRedirects flattens a result so that operators,
 * targets, their order and the flag are compared as one string. One test starts from command text,
 * the other from ready-made tokens.
 */
#include <gtest/gtest.h>

#include "utils/bash/redirects.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

QString renderRedirects(const RedirectExtraction &r) {
    QStringList parts;
    for (const OutputRedirect &x : r.redirects) parts << x.op + u' ' + x.target;
    // The flag comes last, after any targets that were found. An empty result means neither a
    // target nor a flag.
    if (r.hasDangerousTarget) parts << QStringLiteral("DANGEROUS");
    return parts.join(QStringLiteral(" | "));
}

}  // namespace

TEST(OutputRedirections, FindsTargetsAndFlagsUnresolvableOnes) {
    // Operators are reduced to two: ">&", "&>" and ">|" count as ">", and "&>>" as ">>". A
    // redirect inside $( ) is not reported, but one after a closing parenthesis is. The heredoc
    // row has a ">" in its body that must not count. An unterminated quote is flagged rather than
    // treated as having no redirects.
    const struct {
        QString command;
        QString found;
    } cases[] = {
        {"echo hi > out.txt", "> out.txt"},
        {"echo hi >> log.txt", ">> log.txt"},
        {"cmd 2>&1", ""},
        {"cmd >& out.txt", "> out.txt"},
        {"cmd &> all.txt", "> all.txt"},
        {"cmd &>> all.txt", ">> all.txt"},
        {"cmd >| forced.txt", "> forced.txt"},
        {"cmd 2> err.txt", "> err.txt"},
        {"cmd 2> 3", ""},
        {"cmd > ~/x", "DANGEROUS"},
        {"cmd > $OUT", "DANGEROUS"},
        {"cmd > `pick`", "DANGEROUS"},
        {"cmd > *.log", "DANGEROUS"},
        {"cmd > {a,b}", "DANGEROUS"},
        {"cmd > 100%.txt", "> 100%.txt"},
        {"cmd > \"my file.txt\"", "> my file.txt"},
        {"echo $(cat x > inner.txt) > outer.txt", "> outer.txt"},
        {"(cd sub && make) > build.log", "> build.log"},
        {"cmd > ! forced.txt", "> forced.txt"},
        {"cmd < in.txt <<< word", ""},
        {"cmd >", ""},
        {"a > one && b >> two; c", "> one | >> two"},
        {"echo 'x' > 'a' 2>/dev/null", "> a | > /dev/null"},
        {"cat <<EOF > out.txt\nbody > not-a-target\nEOF", "> out.txt"},
        {"echo 'unterminated > x", "DANGEROUS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(renderRedirects(extractOutputRedirections(c.command)), c.found);
    }
}

TEST(OutputRedirections, ToleratesUnbalancedParentheses) {
    // Begins with a closing parenthesis and ends with an opening one; the redirect between them
    // must still be found.
    const ShellTokens tokens{ShellOp{")"}, ShellWord{"a"}, ShellOp{">"}, ShellWord{"f"}, ShellOp{"("}};
    EXPECT_EQ(renderRedirects(extractOutputRedirectionsFromTokens(tokens)), "> f");
}

}  // namespace TL_UNITY_ID
