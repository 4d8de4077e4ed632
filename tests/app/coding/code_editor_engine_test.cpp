// What the code editor's scheme serves: the page, its bridge script, the web channel's script and
// the editor's files from the application's resources, and nothing else.
#include <gtest/gtest.h>

#include <QUrl>
#include <QWebChannel>

#include "app/coding/code_editor_engine.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(CodeEditorEngineTest, ServesOnlyTheEditorsOwnFiles) {
    // qwebchannel.js is a resource of the web channel's library, which the editor's view loads
    // (it imports QtWebChannel) before its page asks for the script.
    QWebChannel channel;
    const struct {
        const char *url;
        const char *mime;  // "" when refused
        const char *contains;
    } cases[] = {
        {"tl-editor://app/editor.html", "text/html", "Content-Security-Policy"},
        {"tl-editor://app/editor.js", "application/javascript", "bridge.pageReady"},
        {"tl-editor://app/qwebchannel.js", "application/javascript", "QWebChannel"},
        {"tl-editor://app/vs/loader.js", "application/javascript", "define"},
        {"tl-editor://app/vs/editor/editor.main.js", "application/javascript", "_getMenuActions"},
        {"tl-editor://app/vs/base/browser/ui/codicons/codicon/codicon.ttf", "font/ttf", ""},
        {"tl-editor://app/vs/../editor.html", "", ""},
        {"tl-editor://other/editor.html", "", ""},
        {"tl-editor://app/etc/passwd", "", ""},
        {"file:///etc/passwd", "", ""},
        {"tl-editor://app/vs/nls.messages.de.js", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const CodeEditorResource r = codeEditorResource(QUrl(QString::fromLatin1(c.url)));
        EXPECT_EQ(r.mimeType, QByteArray(c.mime));
        if (*c.mime) { EXPECT_TRUE(r.bytes.contains(c.contains)); }
    }
}

}  // namespace TL_UNITY_ID
