/*
 * Tests the file that stores a user's known marketplaces, through the functions that insert, find,
 * flag and remove records. The tests write through one call and then look at the reloaded records,
 * the raw bytes or both, because order, indentation and omitted keys are part of what is promised.
 * A file that cannot be parsed reads as empty but refuses an insert. The auto-update rule is
 * tested apart, as it needs no file.
 */
#include <gtest/gtest.h>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/official_names.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_install_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Source and time are constant, so two records from here differ in location and flag alone and can
// be compared whole.
KnownMarketplace recordAt(const QString &location, std::optional<bool> autoUpdate = std::nullopt) {
    return {GithubMarketplaceSource{"acme/market", {}, {}, {}}, location, "2026-01-02T03:04:05.006", autoUpdate};
}

class MarketplaceRecordsTest : public PluginInstallFixture {
protected:
    QByteArray fileBytes() const { return readFile(knownMarketplacesFilePath("u1")); }
};

}  // namespace

TEST_F(MarketplaceRecordsTest, UpsertReplacesInPlaceAndRemoveAnswersWhetherItRemoved) {
    upsertKnownMarketplace("u1", "alpha", recordAt("/a"));
    upsertKnownMarketplace("u1", "beta", recordAt("/b", false));
    upsertKnownMarketplace("u1", "alpha", recordAt("/a2", true));

    const KnownMarketplaces map = loadKnownMarketplaces("u1");
    ASSERT_EQ(map.size(), 2);
    EXPECT_EQ(map.at(0).first, "alpha");  // replaced where it stood
    EXPECT_EQ(map.at(0).second.installLocation, "/a2");
    EXPECT_EQ(map.at(1).first, "beta");

    // Two-space indentation, "autoUpdate" left out while unset.
    upsertKnownMarketplace("u1", "gamma", recordAt("/g"));
    const QByteArray bytes = fileBytes();
    EXPECT_TRUE(bytes.startsWith("{\n  \"alpha\": {\n    \"source\": {")) << bytes.toStdString();
    const Json doc = *parseJson(bytes);
    EXPECT_FALSE(doc["gamma"].contains("autoUpdate"));
    // An explicit false is written out, which keeps it distinct from a choice that was never made.
    EXPECT_EQ(doc["beta"]["autoUpdate"], false);

    EXPECT_TRUE(removeKnownMarketplace("u1", "alpha"));
    // Three records were stored and one is gone, so beta and gamma remain.
    EXPECT_EQ(loadKnownMarketplaces("u1").size(), 2);

    // An unknown name answers no and does not touch the file.
    const QByteArray before = fileBytes();
    EXPECT_FALSE(removeKnownMarketplace("u1", "nope"));
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(MarketplaceRecordsTest, AutoUpdateFlagIsRewrittenAndUnknownNamesListTheKnownOnes) {
    upsertKnownMarketplace("u1", "alpha", recordAt("/a"));
    upsertKnownMarketplace("u1", "beta", recordAt("/b"));
    setMarketplaceAutoUpdate("u1", "beta", true);
    const std::optional<KnownMarketplace> beta = findKnownMarketplace(loadKnownMarketplaces("u1"), "beta");
    ASSERT_TRUE(beta);
    EXPECT_EQ(*beta, recordAt("/b", true));

    try {
        setMarketplaceAutoUpdate("u1", "gamma", false);
        FAIL() << "no error";
    } catch (const PluginInstallError &e) {
        // The available names appear in the order in which they were inserted.
        EXPECT_EQ(e.message(), "Marketplace 'gamma' not found. Available: alpha, beta");
    }
}

TEST(MarketplaceAutoUpdateDefaults, ExplicitFlagWinsOtherwiseTheDefaultList) {
    struct Case {
        const char *name;
        std::optional<bool> flag;
        bool expected;
    };
    // The rows with a flag contradict the default for their name in both directions: a name
    // outside the list is turned on, and a listed one is turned off.
    const Case cases[] = {
        {"zazova-plugins-official", std::nullopt, true},
        {"Agent-Skills", std::nullopt, true},  // compared in lower case
        {"science-suite", std::nullopt, true},
        {"work-suite-plugins", std::nullopt, false},
        {"someone-else", std::nullopt, false},
        {"work-suite-plugins", true, true},
        {"zazova-plugins-official", false, false},
    };
    for (const Case &c : cases) EXPECT_EQ(isMarketplaceAutoUpdate(c.name, c.flag), c.expected) << c.name;
    EXPECT_TRUE(isMarketplaceAutoUpdate(officialMarketplaceName(), std::nullopt));
}

// Loading hides the damage by returning no records, so a write based on that empty result would
// wipe the file. The insert throws instead, and a removal answers false because it finds no such
// name.
TEST_F(MarketplaceRecordsTest, CorruptRecordsFileIsKeptAndWritesAreRefused) {
    writeFile(knownMarketplacesFilePath("u1"), "{ not json");
    EXPECT_TRUE(loadKnownMarketplaces("u1").isEmpty());
    EXPECT_THROW(upsertKnownMarketplace("u1", "alpha", recordAt("/a")), PluginStoreCorruptError);
    EXPECT_EQ(fileBytes(), "{ not json");
    EXPECT_FALSE(removeKnownMarketplace("u1", "alpha"));
}

}  // namespace TL_UNITY_ID
