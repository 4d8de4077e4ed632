/*
 * Checks how a tree's title, species name, emoji and picture path are chosen from whatever is
 * known about it. Each case passes a tree with an optional species and cultivar to
 * resolveTreeDisplay and compares all four results.
 */
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/tree_display.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

TEST(OrchardTreeDisplay, TitleEmojiAndPictureTable) {
    OrchardLocalFixture f;
    SpeciesEntity apple = SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s", "apple", "苹果", true));
    apple.emoji = QStringLiteral("🍎");
    apple.imagePath = QStringLiteral("apple.png");
    CultivarEntity fuji;
    fuji.imagePath = QStringLiteral("fuji.png");
    // Has no imagePath, so a cultivar that is present but without a picture must fall back to the
    // species picture.
    CultivarEntity noPicture;

    struct Case {
        const char *name;
        std::optional<QString> cultivarName;
        std::optional<SpeciesEntity> species;
        std::optional<CultivarEntity> cultivar;
        TreeDisplay expected;
    };
    // A blank cultivar name counts as none, so the title becomes the species name, and " 富士 " is
    // trimmed to 富士. Without a species the dash and the plant emoji stand in, and there is no
    // picture.
    const Case cases[] = {
        {"blank cultivar name", QStringLiteral("   "), apple, std::nullopt, {"苹果", "苹果", "🍎", QStringLiteral("species/apple.png")}},
        {"cultivar named as the species", QStringLiteral("苹果"), apple, noPicture, {"苹果", "苹果", "🍎", QStringLiteral("species/apple.png")}},
        {"cultivar picture first", QStringLiteral(" 富士 "), apple, fuji, {"富士", "苹果", "🍎", QStringLiteral("cultivars/fuji.png")}},
        {"no species", QStringLiteral("富士"), std::nullopt, std::nullopt, {"富士", "—", "🌿", std::nullopt}},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, {"—", "—", "🌿", std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The tree keeps species id "s" even in the cases without a species: the result follows
        // the entities passed in, not the id.
        const TreeEntity tree = f.tree("t", "s", c.cultivarName, QDateTime::currentDateTimeUtc());
        const TreeDisplay d = resolveTreeDisplay(tree, c.species, c.cultivar);
        EXPECT_EQ(d.title, c.expected.title);
        EXPECT_EQ(d.speciesName, c.expected.speciesName);
        EXPECT_EQ(d.emoji, c.expected.emoji);
        EXPECT_EQ(d.imagePath, c.expected.imagePath);
    }
}

}  // namespace TL_UNITY_ID
