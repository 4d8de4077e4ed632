/*
 * Seeds an empty orchard dictionary from a list compiled into the program. The loader looks up its
 * three tables, stops if one is missing or species rows already exist, then writes each species
 * followed by its cultivars, which point back to it through species_id. Row ids are derived from
 * the canonical names instead of being drawn at random. The version counters of both tables are
 * raised in the same transaction as the rows, so an exception on the way leaves neither behind.
 */
#include "orchard_starter_dictionary.h"

#include <QSet>
#include <QUuid>

#include <SQLiteCpp/Transaction.h>

#include "backend_service.h"
#include "row_store.h"

namespace tl::backend {
namespace {

// The canonical name feeds both the row id and the picture file name, so renaming one yields a
// different row.
struct StarterCultivar {
    const char *canonical;
    const char *zh;
    const char *en;
};

struct StarterSpecies {
    const char *canonical;
    const char *zh;
    const char *en;
    const char *emoji;
    std::vector<const char *> aliases;
    std::vector<StarterCultivar> cultivars;
};

// Built on the first call and then shared. Species names must be unique here, cultivar names only
// within their species.
const std::vector<StarterSpecies> &starterSpecies() {
    static const std::vector<StarterSpecies> list{
        {"apple", "苹果", "Apple", "🍎", {"Malus domestica", "平安果"}, {{"fuji", "富士", "Fuji"}, {"gala", "嘎啦", "Gala"}}},
        {"pear", "梨", "Pear", "🍐", {"Pyrus", "梨树"}, {{"dangshan_su", "砀山酥梨", "Dangshan Su"}}},
        {"peach", "桃", "Peach", "🍑", {"Prunus persica", "桃树"}, {{"yangshan_honey", "阳山水蜜桃", "Yangshan Honey"}}},
        {"cherry", "樱桃", "Cherry", "🍒", {"Prunus avium", "车厘子"}, {{"meizao", "美早", "Tieton"}}},
        {"grape", "葡萄", "Grape", "🍇", {"Vitis vinifera"}, {{"shine_muscat", "阳光玫瑰", "Shine Muscat"}, {"kyoho", "巨峰", "Kyoho"}}},
        {"blueberry", "蓝莓", "Blueberry", "🫐", {"Vaccinium", "越橘"}, {{"bluecrop", "蓝丰", "Bluecrop"}, {"o_neal", "奥尼尔", "O'Neal"}}},
        {"citrus", "柑橘", "Citrus", "🍊", {"Citrus reticulata", "橘子", "桔子"}, {{"satsuma", "温州蜜柑", "Satsuma"}}},
        {"lemon", "柠檬", "Lemon", "🍋", {"Citrus limon"}, {{"eureka", "尤力克", "Eureka"}}},
        {"fig", "无花果", "Fig", "🌳", {"Ficus carica"}, {{"brown_turkey", "布兰瑞克", "Brown Turkey"}}},
        {"passionfruit", "百香果", "Passionfruit", "🥭", {"Passiflora edulis", "鸡蛋果"}, {{"qinmi_9", "钦蜜九号", "Qinmi No. 9"}}},
        {"pitaya", "火龙果", "Pitaya", "🐉", {"Hylocereus", "红龙果", "Dragon fruit"}, {{"red_flesh", "红心火龙果", "Red-flesh pitaya"}}},
        {"loquat", "枇杷", "Loquat", "🌳", {"Eriobotrya japonica"}, {{"dawuxing", "大五星", "Dawuxing"}}},
        {"persimmon", "柿子", "Persimmon", "🟠", {"Diospyros kaki", "柿"}, {{"fuyu", "富有", "Fuyu"}}},
        {"pomegranate", "石榴", "Pomegranate", "🔴", {"Punica granatum"}, {{"tunisia_soft_seed", "突尼斯软籽", "Tunisian soft-seed"}}},
        {"jujube", "枣", "Jujube", "🌰", {"Ziziphus jujuba", "红枣", "大枣"}, {{"dongzao", "冬枣", "Dongzao"}}},
        {"kiwifruit", "猕猴桃", "Kiwifruit", "🥝", {"Actinidia", "奇异果"}, {{"hongyang", "红阳", "Hongyang"}}},
    };
    return list;
}

// The cultivars that ship a picture of their own (assets/cultivars/<canonical>.webp); every
// starter species ships one (assets/species/<canonical>.webp).
const QSet<QString> &cultivarPictures() {
    static const QSet<QString> names{QStringLiteral("fuji"), QStringLiteral("shine_muscat"), QStringLiteral("kyoho")};
    return names;
}

// The same name always gives the same id, so a dictionary loaded twice has one row per name.
std::string stableId(const QString &name) {
    // Changing this namespace would change every derived id, and rows already stored would no
    // longer match.
    static const QUuid ns = QUuid::fromString(QStringLiteral("{6b0c7c1e-2f1a-4d5e-9a43-5d7f0e3b2c11}"));
    return QUuid::createUuidV5(ns, name).toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

// True means the rows were committed; false means nothing was written. Database errors leave as
// exceptions.
bool loadOrchardStarterDictionary(BackendService &service) {
    RowStore &rows = service.rows();
    const TableSpec *species = service.tables().find(QStringLiteral("orchard_species"));
    const TableSpec *cultivars = service.tables().find(QStringLiteral("orchard_cultivars"));
    const TableSpec *versions = service.tables().find(QStringLiteral("orchard_dictionary_versions"));
    if (!species || !cultivars || !versions) return false;
    // The condition 1 holds for every row, so a single species of any origin blocks the load.
    // Cultivars are not counted.
    if (rows.count(*species, SqlClause{"1", {}}) > 0) return false;

    const Caller serviceRole{QString(), QStringLiteral("service_role"), QString()};
    // Passing no previous row marks each of these writes as a new row.
    auto put = [&](const TableSpec &table, Json row) { rows.write(table, rows.withDefaults(table, std::move(row), serviceRole), std::nullopt, false); };
    // Rolls back on destruction unless commit was reached.
    SQLite::Transaction tx(rows.db());
    for (const StarterSpecies &s : starterSpecies()) {
        const std::string speciesId = stableId(QStringLiteral("species/") + QString::fromUtf8(s.canonical));
        Json aliases = Json::array();
        for (const char *a : s.aliases) aliases.push_back(a);
        put(*species, Json{{"id", speciesId}, {"canonical_name", s.canonical}, {"display_name_zh", s.zh}, {"display_name_en", s.en},
                           {"emoji", s.emoji}, {"aliases", aliases}, {"is_verified", true},
                           {"image_path", std::string(s.canonical) + ".webp"}});
        // A null English name leaves display_name_en out of the row given to put.
        auto cultivar = [&](const std::string &canonical, const char *zh, const char *en, bool unspecified) {
            // Fuji under apple hashes "cultivar/apple/fuji"; with the species in the path, two
            // species can share a cultivar name without sharing an id.
            Json row{{"id", stableId(QStringLiteral("cultivar/%1/%2").arg(QString::fromUtf8(s.canonical), QString::fromStdString(canonical)))},
                     {"species_id", speciesId}, {"canonical_name", canonical}, {"display_name_zh", zh},
                     {"aliases", Json::array()}, {"ripening_month", Json::array()}, {"is_verified", true},
                     {"is_unspecified", unspecified}};
            if (en) row["display_name_en"] = en;
            if (cultivarPictures().contains(QString::fromStdString(canonical))) row["image_path"] = canonical + ".webp";
            put(*cultivars, std::move(row));
        };
        // Each species also gets a catch-all entry, such as apple_unspecified, for when the
        // cultivar is not known.
        cultivar(std::string(s.canonical) + "_unspecified", "不确定 / 通用", nullptr, true);
        for (const StarterCultivar &c : s.cultivars) cultivar(c.canonical, c.zh, c.en, false);
    }
    for (const char *table : {"orchard_species", "orchard_cultivars"}) {
        const Json key{{"table_name", table}};
        const std::optional<Json> previous = rows.find(*versions, key);
        // Starting from the stored row keeps its other columns; without one, the key is completed
        // with defaults.
        Json row = previous ? *previous : rows.withDefaults(*versions, key, serviceRole);
        // A stored version 3 becomes 4; a row with no version field counts as 0 and becomes 1.
        row["version"] = row.value("version", Json(0)).get<qint64>() + 1;
        rows.write(*versions, std::move(row), previous, false);
    }
    tx.commit();
    return true;
}

}  // namespace tl::backend
