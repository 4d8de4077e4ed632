/*
 * Covers the two filtered views of a message list and the text helpers for XML-like tags. The view
 * tests map the returned messages back to their positions in the input, so expected results read
 * as lists of indexes. The tag tests run tables through pairs of functions with the same name but
 * different rules: two escapers that differ on quotes, and two extractors that differ on case,
 * attributes and empty content.
 */
#include <gtest/gtest.h>

#include "constants/task_xml.h"
#include "utils/messages.h"
#include "utils/xml.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr user(const QString &text) { return std::make_shared<UserMessage>(text); }
MessagePtr system(SystemSubtype subtype) { return std::make_shared<SystemMessage>(subtype); }

// Matches by shared pointer, not by text, so a view must hand back the same objects; a copied
// message would yield no index.
QStringList ids(const MessageList &list, const MessageList &all) {
    QStringList out;
    for (const auto &m : list) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == m) out << QString::number(i);
    }
    return out;
}

}  // namespace

TEST(MessageViews, ModelViewStartsAfterTheLastCompactionAndDropsSystemEntries) {
    // The title entry at 1 and the unknown message at 3 drop out. Without a boundary the cut is 0,
    // so nothing is lost from the front.
    const MessageList noBoundary = {user("a"), system(SystemSubtype::userTitle),
                                    std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"b"}}),
                                    std::make_shared<UnknownMessage>(), std::make_shared<AttachmentMessage>()};
    EXPECT_EQ(ids(filterLlmView(noBoundary), noBoundary), QStringList({"0", "2", "4"}));
    EXPECT_EQ(compactCutoffIndex(noBoundary), 0u);

    // Boundaries stand at 1 and 3. The last one decides, and the cut is the position after it, 4;
    // the model id entry at 5 is then dropped as a system entry.
    const MessageList twoBoundaries = {user("old"),
                                       system(SystemSubtype::compactBoundary),
                                       user("middle"),
                                       system(SystemSubtype::compactBoundary),
                                       std::make_shared<AttachmentMessage>(TextAttachment{"runtime_context", "x"}),
                                       system(SystemSubtype::modelId),
                                       user("new")};
    EXPECT_EQ(ids(filterLlmView(twoBoundaries), twoBoundaries), QStringList({"4", "6"}));
    EXPECT_EQ(compactCutoffIndex(twoBoundaries), 4u);

    // The cut may equal the list size, here 2, so it can serve as the start of a range but must be
    // checked before it is used to read an element.
    const MessageList endsWithBoundary = {user("a"), system(SystemSubtype::compactBoundary)};
    EXPECT_TRUE(filterLlmView(endsWithBoundary).empty());
    EXPECT_EQ(compactCutoffIndex(endsWithBoundary), 2u);
    EXPECT_TRUE(filterLlmView({}).empty());
}

TEST(MessageViews, TranscriptViewHidesBookkeepingButKeepsDividers) {
    const MessageList all = {user("a"), system(SystemSubtype::userTitle), system(SystemSubtype::compactBoundary),
                             std::make_shared<UnknownMessage>(), system(SystemSubtype::modelId),
                             std::make_shared<AttachmentMessage>(), user("b")};
    // Unlike the model view, this one does not cut at the boundary and keeps the unknown message
    // at 3; the title and model id entries at 1 and 4 go.
    EXPECT_EQ(ids(filterTranscriptView(all), all), QStringList({"0", "2", "3", "5", "6"}));
}

TEST(XmlTags, EscapingOfTheTwoModules) {
    const struct {
        const char *in;
        const char *plain;
        const char *task;
    } cases[] = {
        {"a < b > c & d", "a &lt; b &gt; c &amp; d", "a &lt; b &gt; c &amp; d"},
        {"say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
        {"&amp; already", "&amp;amp; already", "&amp;amp; already"},
        {"&lt;", "&amp;lt;", "&amp;lt;"},
        {"", "", ""},
        {"中文", "中文", "中文"},
    };
    // Escaping twice is not the same as escaping once: an entity already in the text has its
    // ampersand escaped again, so a text must pass through one time.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xml::escapeXml(QString::fromUtf8(c.in)), QString::fromUtf8(c.plain));
        EXPECT_EQ(task_xml::escapeXml(QString::fromUtf8(c.in)), QString::fromUtf8(c.task));
    }
}

TEST(XmlTags, PlainTagExtraction) {
    const struct {
        const char *text;
        const char *tag;
        std::optional<QString> expected;
    } cases[] = {
        {"<bash-input>ls -la</bash-input>", "bash-input", QStringLiteral("ls -la")},
        {"<bash-stdout></bash-stdout><bash-stderr>e</bash-stderr>", "bash-stdout", QString()},
        {"<bash-stdout>a</bash-stdout><bash-stderr> e \n</bash-stderr>", "bash-stderr", QStringLiteral(" e \n")},
        {"<x><bash-input>one</bash-input><bash-input>two</bash-input>", "bash-input", QStringLiteral("one")},
        {" <bash-input>ls</bash-input>", "bash-input", std::nullopt},
        {"<bash-input id=\"1\">ls</bash-input>", "bash-input", std::nullopt},
        {"<Bash-Input>ls</Bash-Input>", "bash-input", std::nullopt},
        {"<bash-input>ls", "bash-input", std::nullopt},
        {"</bash-input><bash-input>ls", "bash-input", std::nullopt},
        {"plain text", "bash-input", std::nullopt},
    };
    // A found but empty element gives an empty string, while nullopt means no match. The name must
    // match in case and carry no attributes, and the closing tag must come after the opening one.
    // A leading space prevents the match, though another tag in front does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml::extractTag(QString::fromUtf8(c.text), QString::fromUtf8(c.tag)), c.expected);
    }
}

TEST(XmlTags, ElementExtractionSkipsEmptyAndNestedElements) {
    const struct {
        const char *name;
        const char *html;
        const char *tag;
        std::optional<QString> expected;
    } cases[] = {
        {"capitals and attribute", "Here:\n<PLAN kind=\"x\">\nstep 1\nstep 2\n</plan> done", "plan",
         QStringLiteral("\nstep 1\nstep 2\n")},
        {"empty element passed over", "<plan></plan> then <plan>real</plan>", "plan", QStringLiteral("real")},
        {"shortest content", "<plan>a</plan><plan>b</plan>", "plan", QStringLiteral("a")},
        {"blank text", "  \n ", "plan", std::nullopt},
        {"blank tag name", "<plan>a</plan>", " ", std::nullopt},
        {"no element", "<planning>a</planning>", "plan", std::nullopt},
        {"regex characters in the name", "<a.b>x</a.b><aXb>y</aXb>", "a.b", QStringLiteral("x")},
        {"outer opening tag wins", "<plan><plan>inner</plan>", "plan", QStringLiteral("<plan>inner")},
        // Tags left over between two matches mean the next match does not stand on its own.
        {"stray closing tag before the match", "<plan></plan></plan><plan>x</plan>", "plan", std::nullopt},
        {"balanced tags before the match", "<plan></plan><PLAN a>b</Plan><plan>x</plan>", "plan", QStringLiteral("b")},
        {"opened and closed before", "<plan>x</plan> <plan>y</plan>", "plan", QStringLiteral("x")},
    };
    // An opening tag pairs with the nearest closing tag after it, so when two openings precede one
    // closing, the second stays in the content. An empty element is passed over for a later one,
    // and the name must match whole: planning does not count as plan.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractTag(QString::fromUtf8(c.html), QString::fromUtf8(c.tag)), c.expected);
    }
}

}  // namespace TL_UNITY_ID
