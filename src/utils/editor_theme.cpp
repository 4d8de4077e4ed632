/*
 * Builds a fixed catalogue of themes and turns a theme setting into what Monaco is given. Entries
 * come in two kinds: builtin ones carry no definition, while _ported ones carry rules and colours
 * made from a handful of hex strings. resolveEditorTheme looks the id up and takes a different
 * path for each kind, with a third for unknown ids that goes by the brightness. Whichever path is
 * taken, the result has a definition in which Markdown tokens get the plain foreground.
 */
#include "utils/editor_theme.h"

#include <QHash>

namespace tl {

namespace {

const QColor _kLightForeground(0x4E, 0x50, 0x67);  // the application's light-theme text colour

QColor _hexColor(const char *hex) { return QColor(QString::fromLatin1(hex)); }

/// Token colours without "#", as Monaco's rules take them.
std::string ruleColor(const QColor &c) { return editorColorHex(c).mid(1).toStdString(); }

Json rule(const char *token, const QColor &color) { return Json{{"token", token}, {"foreground", ruleColor(color)}}; }

/// Default tokens, delimiters and Markdown in the plain foreground: Markdown reads as text.
Json _plainRules(const QColor &foreground) {
    // The empty token is Monaco's default rule, for text that no other rule covers.
    Json rules = Json::array({rule("", foreground), rule("delimiter", foreground)});
    for (const char *token : {"keyword.md", "keyword.table", "meta.separator.md", "variable.md", "variable.source.md",
                              "string.md", "string.link.md", "string.escape.md", "string.target.md", "escape.md", "tag.md",
                              "attribute.name.html.md", "attribute.value.html.md", "delimiter.html.md", "string.html.md"})
        rules.push_back(rule(token, foreground));
    return rules;
}

// Apart from the given background and foreground, these colours depend only on light or dark, so
// ported themes of one brightness share them.
Json _chromeColors(const QColor &background, const QColor &foreground, bool dark) {
    const auto pick = [dark](const char *d, const char *l) { return std::string(dark ? d : l); };
    const std::string bg = editorColorHex(background).toStdString();
    return Json{
        {"editor.background", bg},
        {"editor.foreground", editorColorHex(foreground).toStdString()},
        {"editor.lineHighlightBackground", pick("#2F2F2F", "#F0F0F0")},
        {"editor.selectionBackground", pick("#264F78", "#ADD6FF")},
        {"editor.inactiveSelectionBackground", pick("#3A3D41", "#E5EBF1")},
        {"editorCursor.foreground", pick("#AEAFAD", "#4E5067")},
        {"editorLineNumber.foreground", pick("#858585", "#237893")},
        {"editorLineNumber.activeForeground", pick("#C6C6C6", "#0B216F")},
        {"editorIndentGuide.background", pick("#404040", "#D3D3D3")},
        {"editorIndentGuide.activeBackground", pick("#707070", "#939393")},
        {"editorWidget.background", pick("#252526", "#F3F3F3")},
        {"editorGutter.background", bg},
    };
}

// Filled by position from string literals, so two swapped entries still compile and only show up
// as wrong colours.
struct TokenColors {
    const char *comment, *string, *number, *keyword, *type, *annotation, *regexp;
};

EditorThemeSpec _ported(const char *id, const char *label, const char *base, const char *background, const char *foreground,
                        const TokenColors &t) {
    // Derived from the base so that the flag and the chrome colours agree with it: monokai passes
    // vs-dark and gets true, light-plus passes vs and gets false.
    const bool dark = QLatin1String(base) == "vs-dark" || QLatin1String(base) == "hc-black";
    Json rules = Json::array({rule("comment", _hexColor(t.comment)), rule("string", _hexColor(t.string)),
                              rule("number", _hexColor(t.number)), rule("keyword", _hexColor(t.keyword)),
                              rule("type.identifier", _hexColor(t.type)), rule("annotation", _hexColor(t.annotation)),
                              rule("regexp", _hexColor(t.regexp))});
    for (const Json &r : _plainRules(_hexColor(foreground))) rules.push_back(r);
    Json definition{{"base", base}, {"inherit", true}, {"rules", rules},
                    {"colors", _chromeColors(_hexColor(background), _hexColor(foreground), dark)}};
    return {QString::fromLatin1(id), QString::fromLatin1(label), dark, _hexColor(background), _hexColor(foreground), definition};
}

// The absent definition is what marks an entry as one of Monaco's own for resolveEditorTheme.
EditorThemeSpec builtin(const char *id, const char *label, bool dark, const char *background, const char *foreground) {
    return {QString::fromLatin1(id), QString::fromLatin1(label), dark, _hexColor(background), _hexColor(foreground), std::nullopt};
}

// Only the foreground colour is overridden; the background and the rest come from the base through
// inherit.
Json _builtinWithMarkdown(const QString &base, const QColor &foreground) {
    return Json{{"base", base.toStdString()}, {"inherit", true}, {"rules", _plainRules(foreground)},
                {"colors", Json{{"editor.foreground", editorColorHex(foreground).toStdString()}}}};
}

// The prefix gives the adjusted theme a name of its own beside Monaco's: vs-dark becomes
// tl-vs-dark.
QString _tlBuiltinId(const QString &id) { return QStringLiteral("tl-") + id; }

}  // namespace

// Each channel is scaled from 0..1 to 0..255, rounded and padded to two digits, so 10 gives 0A.
// Alpha is dropped. ruleColor relies on the # being the first character.
QString editorColorHex(const QColor &color) {
    const auto channel = [](float v) { return QStringLiteral("%1").arg(qRound(v * 255), 2, 16, QLatin1Char('0')).toUpper(); };
    return QStringLiteral("#") + channel(color.redF()) + channel(color.greenF()) + channel(color.blueF());
}

const QList<EditorThemeSpec> &editorThemeCatalog() {
    static const QList<EditorThemeSpec> catalog = [] {
        const TokenColors darkPlus{"#6A9955", "#CE9178", "#B5CEA8", "#569CD6", "#4EC9B0", "#4EC9B0", "#CE9178"};
        const TokenColors lightPlus{"#008000", "#A31515", "#098658", "#0000FF", "#267F99", "#267F99", "#A31515"};
        return QList<EditorThemeSpec>{
            builtin("vs", "Light (VS)", false, "#FFFFFF", "#4E5067"),
            builtin("vs-dark", "Dark (VS)", true, "#1E1E1E", "#D4D4D4"),
            builtin("hc-black", "High Contrast Dark", true, "#000000", "#FFFFFF"),
            builtin("hc-light", "High Contrast Light", false, "#FFFFFF", "#000000"),
            _ported("dark-plus", "Dark+", "vs-dark", "#1E1E1E", "#D4D4D4", darkPlus),
            _ported("dark-modern", "Dark Modern", "vs-dark", "#181818", "#CCCCCC", darkPlus),
            _ported("light-plus", "Light+", "vs", "#FFFFFF", "#4E5067", lightPlus),
            _ported("light-modern", "Light Modern", "vs", "#FFFFFF", "#3B3B3B", lightPlus),
            _ported("monokai", "Monokai", "vs-dark", "#272822", "#F8F8F2",
                    {"#75715E", "#E6DB74", "#AE81FF", "#F92672", "#66D9EF", "#66D9EF", "#E6DB74"}),
            _ported("solarized-dark", "Solarized Dark", "vs-dark", "#002B36", "#839496",
                    {"#586E75", "#2AA198", "#D33682", "#859900", "#B58900", "#B58900", "#2AA198"}),
            _ported("solarized-light", "Solarized Light", "vs", "#FDF6E3", "#657B83",
                    {"#93A1A1", "#2AA198", "#D33682", "#859900", "#B58900", "#2AA198", "#2AA198"}),
        };
    }();
    return catalog;
}

const EditorThemeSpec *editorThemeById(const QString &id) {
    // The map holds pointers into the catalogue, which stay valid because that list is never
    // changed after it is built. Ids must be unique: insert replaces, so a later duplicate would
    // hide the earlier entry.
    static const QHash<QString, const EditorThemeSpec *> _byId = [] {
        QHash<QString, const EditorThemeSpec *> map;
        for (const EditorThemeSpec &spec : editorThemeCatalog()) map.insert(spec.id, &spec);
        return map;
    }();
    return _byId.value(id, nullptr);
}

ResolvedEditorTheme resolveEditorTheme(const QString &themeId, AppBrightness brightness) {
    if (const EditorThemeSpec *spec = editorThemeById(themeId)) {
        // A ported theme starts on vs or vs-dark by its isDark flag and keeps its own id as the
        // name: monokai gives vs-dark, then monokai with its definition.
        if (spec->definition)
            return {spec->isDark ? QStringLiteral("vs-dark") : QStringLiteral("vs"), spec->id, spec->definition};
        // The catalogue entries without a definition are exactly these four, so the vs fallback
        // would matter only for another such entry.
        const QString base = QStringList{"vs", "vs-dark", "hc-black", "hc-light"}.contains(spec->id) ? spec->id : QStringLiteral("vs");
        return {spec->id, _tlBuiltinId(spec->id), _builtinWithMarkdown(base, spec->foreground)};
    }
    // An unknown id gets the same name and definition as choosing vs-dark or vs would give, but
    // with no base theme.
    if (brightness == AppBrightness::dark)
        return {std::nullopt, _tlBuiltinId("vs-dark"), _builtinWithMarkdown("vs-dark", _hexColor("#D4D4D4"))};
    return {std::nullopt, _tlBuiltinId("vs"), _builtinWithMarkdown("vs", _kLightForeground)};
}

}  // namespace tl
