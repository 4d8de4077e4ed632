/*
 * Pins the Markdown that HtmlToMarkdown produces for small pieces of HTML, comparing whole strings
 * so that spaces and blank lines count too. One parameterised test runs a table of named cases,
 * and two separate tests cover the blank-line limit and non-ASCII text. They share one helper that
 * reads the input as UTF-8 and uses a fresh converter per call, so no case depends on an earlier
 * one.
 */
#include "utils/html_to_markdown.h"

#include <gtest/gtest.h>

#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

QString md(const char *html) { return HtmlToMarkdown().convert(QString::fromUtf8(html)); }

struct HtmlCase {
    const char *name;
    const char *html;
    const char *expected;
};

class HtmlToMarkdownCases : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToMarkdownCases, Converts) {
    // The case name goes into the failure message, since the generated test name holds just an
    // index.
    EXPECT_EQ(md(GetParam().html), QString::fromUtf8(GetParam().expected)) << GetParam().name;
}

// Some results need care when the converter changes. The inner list follows its parent's text on
// the same line, after its two-space indent. The nested table gives its text twice, once as the
// outer cell and once as its own row. An image without src vanishes, while a link without href
// leaves its text.
INSTANTIATE_TEST_SUITE_P(
    Elements, HtmlToMarkdownCases,
    ::testing::Values(
        HtmlCase{"whitespace and bold", "<p>Hello   <b>big</b><br> world</p>", "Hello **big**\n world"},
        HtmlCase{"headings and emphasis", "<h1>Title</h1><h3>Sub <em>x</em></h3><p><i>a</i> <strong>b</strong></p>",
                 "# Title\n\n### Sub *x*\n\n*a* **b**"},
        HtmlCase{"link with and without href, images", "<p><a href=\"/x\">go</a> <a>plain</a> <img src=\"i.png\" alt=\"pic\"><img alt=\"none\"></p>",
                 "[go](/x) plain ![pic](i.png)"},
        HtmlCase{"ordered and unordered lists", "<ol><li>one</li><li>two</li></ol><ul><li>a</li><li> b </li></ul>",
                 "1. one\n2. two\n\n- a\n- b"},
        HtmlCase{"nested list lands on the item's line", "<ul><li>outer<ul><li>inner</li></ul></li><li>next</li></ul>",
                 "- outer  - inner\n- next"},
        HtmlCase{"table without separator, escaped pipe", "<table><tr><th>Name</th><th>Value</th></tr><tr><td>a|b</td><td> 2 </td></tr></table>",
                 "| Name | Value |\n| a\\|b | 2 |"},
        HtmlCase{"nested table rows come in document order", "<table><tr><td>x</td></tr><tr><td><table><tr><td>in</td></tr></table></td></tr></table>",
                 "| x |\n| in |\n| in |"},
        HtmlCase{"pre keeps its text, code inline", "<p>use <code>ls</code></p><pre><code>a  b\n  c</code></pre>",
                 "use `ls`\n\n```\na  b\n  c\n```"},
        HtmlCase{"scripts, styles and friends dropped", "<div>keep<script>bad()</script><style>p{}</style><noscript>no</noscript><template>t</template></div>",
                 "keep"},
        HtmlCase{"blockquote prefixes every line", "<blockquote>one<br>two</blockquote>", "> one\n> two"},
        HtmlCase{"hr", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
        HtmlCase{"main wins over article and the rest", "<body><nav>menu</nav><article>art</article><main>first</main><main>second</main></body>",
                 "first"},
        HtmlCase{"article when there is no main", "<body><p>chrome</p><article><p>story</p></article></body>", "story"},
        HtmlCase{"empty input", "", ""},
        HtmlCase{"malformed markup is repaired", "<div><p>open <b>bold<p>next</div>", "open **bold**\n\nnext"}));

TEST(HtmlToMarkdown, NeverLeavesMoreThanOneBlankLine) {
    // Empty blocks and four line breaks stand between the paragraphs. Three newlines in a row
    // would mean two blank lines; the start and end checks rule out padding around the text.
    const QString out = md("<div><p>a</p><p></p><div><section></section></div><br><br><br><br><p>b</p></div>");
    EXPECT_FALSE(out.contains(QStringLiteral("\n\n\n"))) << out.toStdString();
    EXPECT_TRUE(out.startsWith(u'a'));
    EXPECT_TRUE(out.endsWith(u'b'));
}

TEST(HtmlToMarkdown, KeepsNonAsciiText) {
    EXPECT_EQ(md("<p>中文 café</p>"), QStringLiteral("中文 café"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
