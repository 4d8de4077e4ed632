// The starter dictionary of a fresh local backend: every species is verified, decodes as the
// app's species record, has exactly one "不确定 / 通用" row among its cultivars, and the
// dictionary versions move so that devices pull it; a second start leaves it as it is. Every pest
// name that photo identification may answer with has its row, also on a backend whose species
// were loaded before the pests were.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "services/orchard/pest_entity.h"
#include "services/orchard/pest_vision_service.h"
#include "services/orchard/species_dictionary.h"
#include "store/row_store.h"
#include "support/backend_service_fixture.h"
#include "support/unity_id.h"
#include "tables/orchard_starter_dictionary.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

class OrchardStarterDictionaryTest : public test::BackendServiceFixture {
protected:
    std::vector<Json> all(const char *table) {
        return service->rows().select(*service->tables().find(QString::fromLatin1(table)), SqlClause{"1", {}});
    }
};

TEST_F(OrchardStarterDictionaryTest, AFreshBackendGetsVerifiedSpeciesEachWithItsUnspecifiedCultivar) {
    ASSERT_TRUE(loadOrchardStarterDictionary(service->rows()));
    const std::vector<Json> species = all("orchard_species");
    const std::vector<Json> cultivars = all("orchard_cultivars");
    ASSERT_GE(species.size(), 10u);
    QSet<QString> canonical;
    for (const Json &row : species) {
        const orchard::SpeciesEntity s = orchard::SpeciesEntity::fromJson(row);
        SCOPED_TRACE(s.canonicalName.toStdString());
        EXPECT_TRUE(s.isVerified);
        EXPECT_FALSE(s.displayNameZh.isEmpty());
        // Every starter species and every cultivar that names a picture ships it.
        ASSERT_TRUE(s.imagePath);
        EXPECT_TRUE(QFile::exists((tl::test::sourceDir() + QStringLiteral("/assets/species/")) + *s.imagePath));
        canonical.insert(s.canonicalName);
        int unspecified = 0, others = 0;
        for (const Json &c : cultivars) {
            const orchard::CultivarEntity cultivar = orchard::CultivarEntity::fromJson(c);
            if (cultivar.speciesId != s.id) continue;
            if (cultivar.isUnspecified) {
                ++unspecified;
                EXPECT_EQ(cultivar.displayNameZh, "不确定 / 通用");
            } else {
                ++others;
            }
            EXPECT_TRUE(cultivar.isVerified);
            if (cultivar.imagePath) { EXPECT_TRUE(QFile::exists((tl::test::sourceDir() + QStringLiteral("/assets/cultivars/")) + *cultivar.imagePath)); }
        }
        EXPECT_EQ(unspecified, 1);
        EXPECT_GE(others, 1);
    }
    EXPECT_EQ(canonical.size(), int(species.size()));  // one row per species name
    EXPECT_TRUE(canonical.contains("passionfruit") && canonical.contains("apple") && canonical.contains("blueberry"));

    std::map<std::string, qint64> versions;
    for (const Json &row : all("orchard_dictionary_versions")) versions[row["table_name"].get<std::string>()] = row["version"].get<qint64>();
    EXPECT_EQ(versions["orchard_species"], 1);
    EXPECT_EQ(versions["orchard_cultivars"], 1);

    // Not again over a dictionary that has rows.
    EXPECT_FALSE(loadOrchardStarterDictionary(service->rows()));
    EXPECT_EQ(all("orchard_species").size(), species.size());
    EXPECT_EQ(all("orchard_dictionary_versions")[0]["version"], 1);
}

// The canonical names the identification prompt offers the model.
QSet<QString> namesOfferedToTheModel() {
    const QString prompt = orchard::PestVisionService::systemPrompt();
    const qsizetype from = prompt.indexOf(QStringLiteral("canonical_name 包括"));
    const qsizetype to = prompt.indexOf(QStringLiteral("返回 JSON 字段"));
    QSet<QString> names;
    static const QRegularExpression word(QStringLiteral("\\b[a-z]+(?:-[a-z]+)*\\b"));
    for (auto it = word.globalMatch(prompt.mid(from, to - from)); it.hasNext();) names.insert(it.next().captured());
    names.remove(QStringLiteral("canonical"));  // from the heading "canonical_name"
    names.remove(QStringLiteral("name"));
    return names;
}

TEST_F(OrchardStarterDictionaryTest, EveryPestNameTheIdentificationOffersHasAVerifiedRowAlsoAddedLater) {
    const QSet<QString> offered = namesOfferedToTheModel();
    ASSERT_GE(offered.size(), 30) << QStringList(offered.values()).join(' ').toStdString();
    ASSERT_TRUE(loadOrchardStarterDictionary(service->rows()));
    const auto pestNames = [&] {
        QSet<QString> names;
        for (const Json &row : all("orchard_pests")) {
            const orchard::PestEntity pest = orchard::PestEntity::fromSupabaseRow(row);
            EXPECT_TRUE(pest.isVerified) << pest.canonicalName.toStdString();
            EXPECT_FALSE(pest.displayNameZh.isEmpty()) << pest.canonicalName.toStdString();
            names.insert(pest.canonicalName);
        }
        return names;
    };
    EXPECT_EQ(pestNames(), offered);

    // A backend from before the pests: its species stay, the pests come, and devices are told.
    const TableSpec &pests = *service->tables().find(QStringLiteral("orchard_pests"));
    for (const Json &row : all("orchard_pests")) service->rows().remove(pests, row);
    const size_t species = all("orchard_species").size();
    ASSERT_TRUE(loadOrchardStarterDictionary(service->rows()));
    EXPECT_EQ(pestNames(), offered);
    EXPECT_EQ(all("orchard_species").size(), species);
    std::map<std::string, qint64> versions;
    for (const Json &row : all("orchard_dictionary_versions")) versions[row["table_name"].get<std::string>()] = row["version"].get<qint64>();
    EXPECT_EQ(versions["orchard_species"], 1);
    EXPECT_EQ(versions["orchard_pests"], 2);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
