#pragma once
// The application's one theme (fonts, palette, component shapes) and the three Markdown style
// sheets of the transcript and the Markdown preview, all scaled from one builder.
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QTextDocument;

namespace tl {

class AppTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer CONSTANT)
    Q_PROPERTY(QColor strongGreen MEMBER strongGreen CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor secondaryText MEMBER secondaryText CONSTANT)
    Q_PROPERTY(QColor mutedText MEMBER mutedText CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor highestContainer MEMBER highestContainer CONSTANT)
    Q_PROPERTY(QColor page MEMBER page CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER scrim CONSTANT)
    Q_PROPERTY(QColor warningBanner MEMBER warningBanner CONSTANT)
    Q_PROPERTY(QColor onAccent MEMBER onAccent CONSTANT)
    Q_PROPERTY(QVariantMap toastAccents MEMBER toastAccents CONSTANT)
    Q_PROPERTY(QString bodyFont MEMBER bodyFont CONSTANT)
    Q_PROPERTY(QString titleFont MEMBER titleFont CONSTANT)
public:
    explicit AppTheme(QObject *parent = nullptr);
    /// The light theme, computed on each call.
    static AppTheme *lightTheme(QObject *parent = nullptr) { return new AppTheme(parent); }

    QColor primary{0x22, 0xC5, 0x5E};
    QColor primaryContainer{0x86, 0xEF, 0xAC};
    QColor strongGreen{0x16, 0xA3, 0x4A};
    QColor error{0xEF, 0x44, 0x44};
    QColor text{0x4E, 0x50, 0x67};
    QColor secondaryText{0x47, 0x55, 0x69};
    QColor mutedText{0x94, 0xA3, 0xB8};
    QColor border{0xE2, 0xE8, 0xF0};
    QColor surface{0xF8, 0xFA, 0xFC};
    QColor highestContainer{0xF1, 0xF5, 0xF9};
    QColor page{Qt::white};
    QColor scrim{0, 0, 0, 138};  // the toolkit's 54 % black
    QColor warningBanner{0xF5, 0x9E, 0x0B};
    QColor onAccent{Qt::white};
    QVariantMap toastAccents;
    // "Inter" is not packaged for Debian; the sans family of the CJK fonts stands in and draws
    // the Chinese characters of every style.
    QString bodyFont = QStringLiteral("Noto Sans SC");
    QString titleFont = QStringLiteral("Inter");
};

struct MarkdownTextStyle {
    double size = 13;
    double lineHeight = 1.0;
    QString colorRole;  // a palette role name
    bool monospace = false;
    bool bold = false;
    bool semibold = false;
    bool italic = false;
    bool operator==(const MarkdownTextStyle &) const = default;
};

struct MarkdownSheet {
    MarkdownTextStyle body;
    MarkdownTextStyle code;
    bool inlineCodeFill = false;
    double blockSpacing = 8;
    MarkdownTextStyle headings[6];
    QString linkColorRole = QStringLiteral("strongGreen");
    QString blockquoteColorRole = QStringLiteral("secondaryText");
    double blockquoteBorder = 3;
    QString codeBlockFillRole = QStringLiteral("highestContainer");
    double ruleWidth = 1;
    double tableLineWidth = 1;

    /// The sheet's name ("document", "compact", "compactMuted").
    QString name;

    /// The sheet as QML reads it (its name, sizes, colours by role name).
    QVariantMap toVariant() const;
    /// Styles a document read from Markdown: paragraphs, lists and table bodies in the body
    /// style, headings scaled from it, inline and block code, links, strong text, quotes,
    /// rules and table lines, and the space between blocks. Colours come from `palette` by
    /// their role names.
    void applyTo(QTextDocument &document, const AppTheme &palette) const;
    /// Styles a document holding one code block's text: every line in the code style.
    void applyToCode(QTextDocument &document, const AppTheme &palette) const;
};

class AppMarkdown {
public:
    static MarkdownSheet document();
    static MarkdownSheet compact();
    static MarkdownSheet compactMuted();
    /// One of the three by name; the compact sheet for any other name.
    static MarkdownSheet named(const QString &name);
    static MarkdownSheet sheet(const MarkdownTextStyle &body, const MarkdownTextStyle &code, double blockSpacing = 8,
                               bool codeFill = false);
};

}  // namespace tl
