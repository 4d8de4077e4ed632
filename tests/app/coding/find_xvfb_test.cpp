// Find in files and the preview tabs on a virtual X display: the real ripgrep, the real Monaco
// page for the results, the real web engine, PDF and media modules, driven with xdotool.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QHttpServer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/editor_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

/// Two seconds of a 440 Hz tone as 16-bit mono PCM.
QByteArray toneWav() {
    const int rate = 8000, samples = rate * 2;
    QByteArray pcm;
    QDataStream s(&pcm, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < samples; ++i) s << qint16(8000 * std::sin(2 * M_PI * 440 * i / rate));
    QByteArray wav;
    QDataStream w(&wav, QIODevice::WriteOnly);
    w.setByteOrder(QDataStream::LittleEndian);
    w.writeRawData("RIFF", 4);
    w << quint32(36 + pcm.size());
    w.writeRawData("WAVEfmt ", 8);
    w << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    w.writeRawData("data", 4);
    w << quint32(pcm.size());
    return wav + pcm;
}

/// A one-paragraph Word document, zipped by the zip program.
bool makeDocx(const QString &path, const QString &workDir) {
    const QString d = workDir + "/docx";
    write(d + "/[Content_Types].xml",
          R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
          R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
          R"(<Default Extension="xml" ContentType="application/xml"/>)"
          R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
    write(d + "/_rels/.rels",
          R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
          R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
    write(d + "/word/document.xml",
          R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
          R"(<w:body><w:p><w:r><w:t>Quarterly report: the orchard grew.</w:t></w:r></w:p></w:body></w:document>)");
    QProcess zip;
    zip.setWorkingDirectory(d);
    zip.start("zip", {"-q", "-r", path, "[Content_Types].xml", "_rels", "word"});
    return zip.waitForFinished(20000) && zip.exitCode() == 0;
}

struct FindXvfb : tl::test::EditorDisplayFixture {
    FindXvfb() : EditorDisplayFixture(170, "1300x850") {}

    void SetUp() override {
        if (QStandardPaths::findExecutable("rg").isEmpty()) TL_PEER_MISSING() << "ripgrep";
        EditorDisplayFixture::SetUp();
    }
    QJsonObject position() {
        return QJsonDocument::fromJson(x.ask("editorcall getPosition {}", 20000).toUtf8()).object().value("result").toObject();
    }
    QString resultsText() { return x.ask("text findResultsText").mid(5); }
    void clickAt(const QString &name, int dx = -1, int dy = -1) {
        const QStringList g = x.ask("geometry " + name).split(' ');
        ASSERT_EQ(g.size(), 4) << name.toStdString();
        x.xdotool({"windowfocus", "--sync", windowId});
        x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + (dx < 0 ? g[2].toInt() / 2 : dx)),
                   QString::number(g[1].toInt() + (dy < 0 ? g[3].toInt() / 2 : dy))});
        x.xdotool({"click", "1"});
        spin(200);
    }
    bool activeKind(const QString &kind) {
        const QJsonObject tabs = QJsonDocument::fromJson(x.ask("tabs").toUtf8()).object();
        const QJsonArray list = tabs.value("tabs").toArray();
        const int active = tabs.value("active").toInt();
        return active < list.size() && list[active].toObject().value("kind").toString() == kind;
    }
};

}  // namespace

// Ctrl+Shift+F lands in Find; results stream into the Find Results tab; Enter opens the hit at
// its line and column; Replace leaves an open file with unsaved edits alone on disk.
TEST_F(FindXvfb, FindOpenAndReplaceAroundAnUnsavedFile) {
    const QString a = project.filePath("src/a.txt");
    const QString dirty = project.filePath("dirty.txt");
    write(a, "first line\n  the needle is here\nlast line\n");
    write(dirty, "needle in the open file\n");

    x.ask("openfile " + dirty);
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject e = editor();
        return e.value("path").toString() == dirty && e.value("text").toString() == "needle in the open file\n";
    }, 60000)) << x.output.toStdString();
    clickAt("cc_monaco_shared", 40, 40);
    type("x");
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000));

    x.xdotool({"windowfocus", "--sync", windowId});
    key("ctrl+shift+f");
    ASSERT_TRUE(spinUntil([&] { return x.ask("focused") == "findField:find"; }, 10000)) << x.ask("focused").toStdString();
    type("needle");
    clickAt("findField:where");
    type(project.path());
    clickAt("findField:find");
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return resultsText().endsWith("2 matches across 2 files"); }, 60000)) << resultsText().toStdString();
    spin(800);
    EXPECT_FALSE(x.screenshot("find-results.png").isEmpty());

    // Enter on the match line of src/a.txt opens it at line 2, column 7. The document: header,
    // where line, then per file an empty line, the file line and its lines (with context).
    const QString text = resultsText();
    const int target = text.indexOf("src/a.txt:") < text.indexOf("dirty.txt:") ? 6 : 9;
    clickAt("findResultsEditor", 200, 10);
    key("ctrl+Home");
    for (int i = 1; i < target; ++i) key("Down");
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return editor().value("path").toString() == a; }, 20000)) << x.ask("tabs").toStdString();
    // The line may show before the match's column is set: both count together.
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject at = position();
        return at.value("line").toInt() == 2 && at.value("column").toInt() == 7;
    }, 10000)) << QJsonDocument(position()).toJson().toStdString();

    // A double click on the open file's match line opens that file at the match.
    x.xdotool({"windowfocus", "--sync", windowId});
    key("ctrl+shift+f");
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible ccFindResultsTab") == "YES"; }, 20000));
    ASSERT_TRUE(spinUntil([&] { return resultsText().endsWith("2 matches across 2 files"); }, 60000));
    spin(1000);
    const QStringList g = x.ask("geometry findResultsEditor").split(' ');
    ASSERT_EQ(g.size(), 4);
    // Monaco's lines are 19 pixels high at the editor's 14-pixel font. The files may come back in
    // another order than the first search's, so the line is found in the text shown now; under
    // load the view may still be settling when the first double click lands: click again.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        const QString shown = resultsText();
        const int dirtyLine = shown.indexOf("src/a.txt:") < shown.indexOf("dirty.txt:") ? 10 : 5;
        x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + 200),
                   QString::number(g[1].toInt() + 9 + (dirtyLine - 1) * 19)});
        x.xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
        opened = spinUntil([&] { return editor().value("path").toString() == dirty; }, 4000);
    }
    ASSERT_TRUE(opened) << x.ask("tabs").toStdString();
    EXPECT_TRUE(editor().value("dirty").toBool()) << "the open file keeps its unsaved edit";

    // Replace: the unsaved open file is skipped and stays as it is on disk.
    x.xdotool({"windowfocus", "--sync", windowId});
    key("ctrl+shift+f");
    clickAt("findField:replace");
    type("pin");
    key("Return");
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible confirmAccept") == "YES"; }, 30000));
    clickAt("confirmAccept");
    ASSERT_TRUE(spinUntil([&] { return resultsText().endsWith("(1 skipped)"); }, 30000)) << resultsText().toStdString();
    EXPECT_EQ(readAll(a), "first line\n  the pin is here\nlast line\n");
    EXPECT_EQ(readAll(dirty), "needle in the open file\n");
}

// "Stop" cancels a long search; the status then says so.
TEST_F(FindXvfb, StopCancelsTheSearch) {
    for (int i = 0; i < 4000; ++i) write(project.filePath(QString("many/f%1.txt").arg(i)), QByteArray("hay needle hay\n").repeated(40));
    x.xdotool({"windowfocus", "--sync", windowId});
    key("ctrl+shift+f");
    ASSERT_TRUE(spinUntil([&] { return x.ask("focused") == "findField:find"; }, 10000));
    type("hay");
    clickAt("findField:where");
    type(project.path());
    key("Return");
    const auto ended = [&] {
        const QString t = resultsText();
        return t.endsWith("(cancelled)") || t.endsWith("refine the search)");
    };
    // Between two looks the search may reach its cap and end on its own; Stop is then gone.
    ASSERT_TRUE(spinUntil([&] { return !x.ask("find Stop").startsWith("NONE") || ended(); }, 30000))
        << resultsText().toStdString();
    const QStringList g = x.ask("find Stop").split(' ');
    if (g.size() == 4) {
        x.xdotool({"mousemove", "--window", windowId, QString::number(g[0].toInt() + 4), QString::number(g[1].toInt() + 4)});
        x.xdotool({"click", "1"});
    }
    ASSERT_TRUE(spinUntil(ended, 60000)) << resultsText().toStdString();
}

// Each preview kind shows its file; a screenshot of each.
TEST_F(FindXvfb, PreviewTabsShowTheirFiles) {
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(QColor("#2E7D32"));
    {
        QPainter p(&image);
        p.setPen(Qt::white);
        p.setFont(QFont("Noto Sans", 40));
        p.drawText(image.rect(), Qt::AlignCenter, "Preview");
    }
    ASSERT_TRUE(image.save(project.filePath("photo.png")));
    write(project.filePath("tone.wav"), toneWav());
    write(project.filePath("README.md"), "# Orchard notes\n\nApples **ripen** in autumn.\n\n- Gala\n- Fuji\n");
    write(project.filePath("page.html"), "<html><body style='background:#FFF3E0'><h1>Local page</h1><p>Plain HTML.</p></body></html>");
    {
        QPdfWriter pdf(project.filePath("report.pdf"));
        QPainter p(&pdf);
        p.setFont(QFont("Noto Sans", 24));
        p.drawText(QRect(0, 0, pdf.width(), 2000), Qt::AlignCenter, "PDF page one");
    }
    ASSERT_TRUE(makeDocx(project.filePath("report.docx"), dir.path()));

    const struct {
        const char *file;
        const char *shown;  // an item or a text that shows once the view is ready
        const char *shot;
    } cases[] = {
        {"photo.png", "imagePixelSize", "preview-image.png"},
        {"tone.wav", "audioPlayer", "preview-audio.png"},
        {"workbench.editor.markdownPreview README.md", "markdownProse", "preview-markdown.png"},
        {"workbench.editor.html page.html", "htmlPage", "preview-html.png"},
        {"report.pdf", "pdfView", "preview-pdf.png"},
        {"report.docx", "docxPage", "preview-docx.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = QString(c.file);
        if (file.contains(' ')) x.ask("openwith " + file.section(' ', 0, 0) + ' ' + project.filePath(file.section(' ', 1)));
        else x.ask("openfile " + project.filePath(file));
        EXPECT_TRUE(spinUntil([&] { return x.ask(QString("visible ") + c.shown) == "YES"; }, 30000)) << x.ask("tabs").toStdString();
        spin(2500);  // pages and documents draw a moment later
        EXPECT_FALSE(x.screenshot(c.shot).isEmpty());
        if (file == "photo.png") {
            EXPECT_EQ(x.ask("text imagePixelSize"), "TEXT 640 x 360");
            EXPECT_EQ(x.ask("text imageZoom"), "TEXT 100%");
        } else if (file == "tone.wav") {
            EXPECT_EQ(x.ask("text audioDuration"), "TEXT 00:02");
        }
    }
}

// A web tab shows a loopback page; an address typed without a scheme becomes the tab's address
// and title with "https://" in front.
TEST_F(FindXvfb, WebTabLoadsAndRenamesItself) {
    QHttpServer server;
    server.route("/", [] { return QStringLiteral("<html><body style='background:#E3F2FD'><h1>Loopback page</h1></body></html>"); });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    x.ask("openurl " + url);
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible webPage") == "YES"; }, 20000)) << x.ask("tabs").toStdString();
    spin(2500);
    EXPECT_FALSE(x.screenshot("preview-web.png").isEmpty());
    clickAt("webAddress");
    key("ctrl+a");
    type(QStringLiteral("127.0.0.1:%1/next").arg(port));
    key("Return");
    const QString expected = QStringLiteral("https://127.0.0.1:%1/next").arg(port);
    ASSERT_TRUE(spinUntil([&] { return x.ask("tabs").contains(expected); }, 10000)) << x.ask("tabs").toStdString();
    EXPECT_EQ(x.ask("text webAddress"), "TEXT " + expected);
}

// A previewed HTML page cannot read the user's other files: a sibling image does not load.
TEST_F(FindXvfb, HtmlPreviewCannotReadOtherLocalFiles) {
    QImage dot(8, 8, QImage::Format_RGB32);
    dot.fill(Qt::black);
    ASSERT_TRUE(dot.save(project.filePath("sibling.png")));
    write(project.filePath("probe.html"),
          "<html><body style='margin:0'><div id='box' style='width:2000px;height:2000px;background:#888'></div>"
          "<img src='sibling.png' onload=\"box.style.background='#FF0000'\" onerror=\"box.style.background='#00FF00'\">"
          "</body></html>");
    x.ask("openfile " + project.filePath("sibling.png"));  // opens the panel
    x.ask("openwith workbench.editor.html " + project.filePath("probe.html"));
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible htmlPage") == "YES"; }, 20000));
    spin(3000);
    const QString shot = x.screenshot("preview-html-isolation.png");
    ASSERT_FALSE(shot.isEmpty());
    const QStringList g = x.ask("geometry htmlPage").split(' ');
    ASSERT_EQ(g.size(), 4);
    const QImage image(shot);
    const QColor seen = image.pixelColor(g[0].toInt() + 20, g[1].toInt() + 20);
    EXPECT_EQ(seen.name(), "#00ff00") << "red means the page read the sibling file";
}

}  // namespace TL_UNITY_ID
