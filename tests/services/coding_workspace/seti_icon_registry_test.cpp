// File-type icons by file name.
#include <gtest/gtest.h>

#include "services/coding_workspace/seti_icon_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// Follows the icon registry from its state before init, through a repeated init, to a table of
// file names with their glyph and colour. Names that match nothing expect glyph 0xE023, as
// notes.txt does. "Dockerfile" gets that plain icon while "prod.dockerfile" has its own, so an
// extension entry does not cover the bare name.
TEST(SetiIconRegistry, LooksUpNamesThenExtensionsThenCompoundExtensions) {
    // The registry lives as long as the process: only a process where no test has set it up yet
    // shows what comes before init.
    if (!SetiIconRegistry::instance()) {
        EXPECT_EQ(fileIconFor("main.ts"), SetiIconRegistry::defaultFileIcon()) << "before init every file is plain";
    }
    SetiIconRegistry::init();
    const SetiIconRegistry *registry = SetiIconRegistry::instance();
    // Asserted because the table below calls through this pointer.
    ASSERT_NE(registry, nullptr);
    SetiIconRegistry::init();
    EXPECT_EQ(SetiIconRegistry::instance(), registry) << "a second init keeps the instance";
    const struct {
        const char *name;
        char16_t glyph;
        unsigned rgb;  // 0: no colour
    } cases[] = {
        {"README.md", 0xE04D, 0x519ABA},  {"LICENSE", 0xE05A, 0xCBCB41},    {"Main.TS", 0xE099, 0x519ABA},
        {"app.spec.ts", 0xE099, 0x519ABA}, {"x.spec.ts.orig", 0xE023, 0xD4D7D6},
        {"bundle.js.map", 0xE051, 0xCBCB41}, {"bundle.mjs.map", 0xE051, 0xCBCB41},
        {"notes.txt", 0xE023, 0xD4D7D6},  {"Dockerfile", 0xE023, 0xD4D7D6}, {"prod.dockerfile", 0xE025, 0x519ABA},
        {".gitignore", 0xE034, 0x41535B}, {"archive.", 0xE023, 0xD4D7D6},   {"TODO", 0xE096, 0},
        {"pom.xml", 0xE061, 0xCC3E44},    {"debug.npm-debug.log", 0xE067, 0x41535B},
        {"run.sh", 0xE089, 0x8DC149},     {"song.mp3", 0xE005, 0xA074C4},   {"font.ttf", 0xE033, 0xCC3E44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SetiIconDef icon = registry->iconForFile(c.name);
        // Each glyph is a single UTF-16 unit from the private use area, so one QChar holds it.
        EXPECT_EQ(icon.glyph, QString(QChar(c.glyph)));
        // A zero in the table means the icon must carry no colour at all, not that it is black.
        if (c.rgb) EXPECT_EQ(icon.color, QColor::fromRgb(c.rgb));
        else EXPECT_FALSE(icon.color);
    }
    EXPECT_EQ(SetiIconRegistry::folderIcon().glyph, QString(QChar(0xE001)));
}

}  // namespace TL_UNITY_ID
