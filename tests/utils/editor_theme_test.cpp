// The code editor's theme and font catalogues and how a theme setting resolves.
#include <gtest/gtest.h>

#include "utils/editor_font.h"
#include "utils/editor_theme.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The order of the ids is checked along with their presence, so a theme inserted in the middle
// needs its place here too.
TEST(EditorThemeTest, CatalogueOrderAndDefinitions) {
    QStringList ids;
    for (const EditorThemeSpec &spec : editorThemeCatalog()) ids << spec.id;
    EXPECT_EQ(ids, (QStringList{"vs", "vs-dark", "hc-black", "hc-light", "dark-plus", "dark-modern", "light-plus",
                                "light-modern", "monokai", "solarized-dark", "solarized-light"}));
    const EditorThemeSpec *monokai = editorThemeById("monokai");
    // Both the pointer and the optional are tested, as the lines below dereference them.
    ASSERT_TRUE(monokai && monokai->definition);
    const Json &d = *monokai->definition;
    EXPECT_EQ(d["base"], "vs-dark");
    EXPECT_EQ(d["inherit"], true);
    EXPECT_EQ(d["rules"][0], (Json{{"token", "comment"}, {"foreground", "75715E"}}));
    // Rules 0 to 6 come before this one, so adding a rule ahead of it shifts the index and the
    // total of 24.
    EXPECT_EQ(d["rules"][7], (Json{{"token", ""}, {"foreground", "F8F8F2"}}));  // the plain rules follow
    EXPECT_EQ(d["rules"].size(), 7u + 2u + 15u);
    EXPECT_EQ(d["colors"]["editor.background"], "#272822");
    EXPECT_EQ(d["colors"]["editor.lineHighlightBackground"], "#2F2F2F");
    EXPECT_EQ(editorThemeById("light-modern")->definition->at("colors")["editorCursor.foreground"], "#4E5067");
    // A known theme without a definition gives nullopt, while an unknown id gives a null pointer.
    EXPECT_EQ(editorThemeById("vs")->definition, std::nullopt);
    EXPECT_EQ(editorThemeById("nope"), nullptr);
    // Annotations: like strings in the light Solarized, unlike the dark one.
    EXPECT_EQ(editorThemeById("solarized-light")->definition->at("rules")[5]["foreground"], "2AA198");
    EXPECT_EQ(editorThemeById("solarized-dark")->definition->at("rules")[5]["foreground"], "B58900");
}

// "system" and unknown settings follow the app's brightness. A catalogue theme wins over it, which
// is why hc-black and solarized-light are resolved under the opposite brightness.
TEST(EditorThemeTest, ResolvingASetting) {
    const ResolvedEditorTheme dark = resolveEditorTheme("system", AppBrightness::dark);
    // Empty because the brightness and not the setting picked the theme.
    EXPECT_EQ(dark.baseTheme, std::nullopt);
    EXPECT_EQ(dark.themeName, "tl-vs-dark");
    EXPECT_EQ(dark.definition->at("base"), "vs-dark");
    // The generated definition sets a single colour, the foreground, on top of its base.
    EXPECT_EQ(dark.definition->at("colors"), (Json{{"editor.foreground", "#D4D4D4"}}));
    const ResolvedEditorTheme light = resolveEditorTheme("no-such-theme", AppBrightness::light);
    EXPECT_EQ(light.themeName, "tl-vs");
    EXPECT_EQ(light.definition->at("colors"), (Json{{"editor.foreground", "#4E5067"}}));

    const ResolvedEditorTheme hc = resolveEditorTheme("hc-black", AppBrightness::light);
    EXPECT_EQ(hc.baseTheme, "hc-black");
    EXPECT_EQ(hc.themeName, "tl-hc-black");
    EXPECT_EQ(hc.definition->at("base"), "hc-black");
    EXPECT_EQ(hc.definition->at("colors")["editor.foreground"], "#FFFFFF");

    // A theme with a definition of its own keeps its id, without the "tl-" prefix, and its
    // definition unchanged.
    const ResolvedEditorTheme ported = resolveEditorTheme("solarized-light", AppBrightness::dark);
    EXPECT_EQ(ported.baseTheme, "vs");
    EXPECT_EQ(ported.themeName, "solarized-light");
    EXPECT_EQ(ported.definition, editorThemeById("solarized-light")->definition);
    // Half of 255 is 127.5 and must come out as 128, hex 80; cutting off the fraction would give
    // 7F.
    EXPECT_EQ(editorColorHex(QColor::fromRgbF(0.5f, 1.0f, 0.0f)), "#80FF00");
}

TEST(EditorFontTest, CatalogueAndFallback) {
    EXPECT_EQ(editorFontCatalog().size(), 9);
    EXPECT_EQ(resolveEditorFontFamily(QStringLiteral("menlo")), "Menlo, monospace");
    // An unknown id and no id at all end in the same default list.
    EXPECT_EQ(resolveEditorFontFamily(QStringLiteral("unknown")), "Cascadia Code, Fira Code, Consolas, monospace");
    EXPECT_EQ(resolveEditorFontFamily(std::nullopt), "Cascadia Code, Fira Code, Consolas, monospace");
    EXPECT_EQ(editorFontById("courier-new")->label, "Courier New");
}

}  // namespace TL_UNITY_ID
