/*
 * Fills an empty orchard dictionary with built-in species, cultivars and pests. The constant lists
 * in the anonymous namespace supply the names. The loader turns each entry into a JSON row,
 * derives its id from its canonical name and writes it with the service role. Species decide for
 * cultivars too, while pests are judged on their own, so one half can load without the other. Rows
 * and the raised table versions share one transaction, with the versions written last for just the
 * tables that were filled.
 */
#include "tables/orchard_starter_dictionary.h"

#include <QSet>
#include <QStringList>
#include <QUuid>

#include "store/row_store.h"
#include "store/write_transaction.h"

namespace tl::backend {
namespace {

struct StarterCultivar {
    // Goes into the row's id and, for cultivars in cultivarPictures(), into the picture's file
    // name, so renaming it changes both.
    const char *canonical;
    const char *zh;
    const char *en;
};

// One species with the cultivars that are written under its id. Its canonical name is also part of
// each cultivar's id.
struct StarterSpecies {
    const char *canonical;
    const char *zh;
    const char *en;
    const char *emoji;
    // Scientific names and other everyday names mixed, stored as one JSON array in this order.
    std::vector<const char *> aliases;
    std::vector<StarterCultivar> cultivars;
};

// Built on the first call and kept for the life of the program, so the reference stays valid. An
// entry added here reaches only a backend whose species table is still empty, because the loader
// skips a table that has rows.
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

// Multi-word canonical names are hyphenated here ("scale-insect"), unlike the underscores of the
// cultivars ("shine_muscat"). The spelling is part of the row's id.
struct StarterPest {
    const char *canonical;
    const char *zh;
    const char *en;
    // Stored as it stands and also used by kindEmoji() to pick the row's emoji.
    const char *kind;
    std::vector<const char *> parts;
};

// The names photo identification answers with, so that every answer finds its dictionary row.
const std::vector<StarterPest> &starterPests() {
    static const std::vector<StarterPest> list{
        {"aphid", "蚜虫", "Aphid", "insect", {"leaf", "stem"}},
        {"scale-insect", "介壳虫", "Scale insect", "insect", {"stem", "leaf"}},
        {"spider-mite", "红蜘蛛", "Spider mite", "insect", {"leaf"}},
        {"thrips", "蓟马", "Thrips", "insect", {"leaf", "fruit"}},
        {"whitefly", "白粉虱", "Whitefly", "insect", {"leaf"}},
        {"fruit-fly", "果蝇", "Fruit fly", "insect", {"fruit"}},
        {"caterpillar", "毛虫", "Caterpillar", "insect", {"leaf"}},
        {"leaf-miner", "潜叶虫", "Leaf miner", "insect", {"leaf"}},
        {"slug", "蛞蝓", "Slug", "insect", {"leaf", "fruit"}},
        {"snail", "蜗牛", "Snail", "insect", {"leaf", "fruit"}},
        {"ants", "蚂蚁", "Ants", "insect", {"stem", "root"}},
        {"weevil", "象甲", "Weevil", "insect", {"fruit", "root"}},
        {"leafhopper", "叶蝉", "Leafhopper", "insect", {"leaf"}},
        {"stink-bug", "椿象", "Stink bug", "insect", {"fruit"}},
        {"anthracnose", "炭疽病", "Anthracnose", "disease", {"leaf", "fruit"}},
        {"powdery-mildew", "白粉病", "Powdery mildew", "disease", {"leaf"}},
        {"downy-mildew", "霜霉病", "Downy mildew", "disease", {"leaf"}},
        {"rust", "锈病", "Rust", "disease", {"leaf"}},
        {"gray-mold", "灰霉病", "Gray mold", "disease", {"fruit", "leaf"}},
        {"root-rot", "根腐病", "Root rot", "disease", {"root"}},
        {"leaf-spot", "叶斑病", "Leaf spot", "disease", {"leaf"}},
        {"scab", "疮痂病", "Scab", "disease", {"fruit", "leaf"}},
        {"canker", "溃疡病", "Canker", "disease", {"stem", "fruit"}},
        {"fire-blight", "火疫病", "Fire blight", "disease", {"stem", "leaf"}},
        {"mosaic-virus", "花叶病毒病", "Mosaic virus", "disease", {"leaf"}},
        {"iron-deficiency", "缺铁黄化", "Iron deficiency", "deficiency", {"leaf"}},
        {"magnesium-deficiency", "缺镁", "Magnesium deficiency", "deficiency", {"leaf"}},
        {"calcium-deficiency", "缺钙", "Calcium deficiency", "deficiency", {"fruit"}},
        {"boron-deficiency", "缺硼", "Boron deficiency", "deficiency", {"fruit", "leaf"}},
        {"sunburn", "日灼", "Sunburn", "physiological", {"leaf", "fruit"}},
        {"cold-injury", "冻害", "Cold injury", "physiological", {"leaf", "stem"}},
        {"fruit-cracking", "裂果", "Fruit cracking", "physiological", {"fruit"}},
    };
    return list;
}

// Whatever is not one of the three named kinds gets the beetle. That covers "insect", under which
// slugs and snails are listed too, but also a misspelt kind.
const char *kindEmoji(const std::string &kind) {
    if (kind == "disease") return "🍄";
    if (kind == "deficiency") return "🧲";
    if (kind == "physiological") return "☀️";
    return "🪲";
}

// The cultivars that ship a picture of their own (assets/cultivars/<canonical>.webp); every
// starter species ships one (assets/species/<canonical>.webp).
const QSet<QString> &cultivarPictures() {
    // Matched by the cultivar's canonical name alone, without its species: a cultivar of the same
    // name under another species would get the same picture path.
    static const QSet<QString> names{QStringLiteral("fuji"), QStringLiteral("shine_muscat"), QStringLiteral("kyoho")};
    return names;
}

// The same name always gives the same id, so a dictionary loaded twice has one row per name.
std::string stableId(const QString &name) {
    // The namespace is hashed into each id together with the name. Changing it would give every
    // starter row a different id.
    static const QUuid ns = QUuid::fromString(QStringLiteral("{6b0c7c1e-2f1a-4d5e-9a43-5d7f0e3b2c11}"));
    return QUuid::createUuidV5(ns, name).toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

// Returns false without writing when one of the four tables is not registered or when neither
// species nor pests are empty. True means the transaction was committed.
bool loadOrchardStarterDictionary(RowStore &rows) {
    const TableSpec *species = rows.tables().find(QStringLiteral("orchard_species"));
    const TableSpec *cultivars = rows.tables().find(QStringLiteral("orchard_cultivars"));
    const TableSpec *pests = rows.tables().find(QStringLiteral("orchard_pests"));
    const TableSpec *versions = rows.tables().find(QStringLiteral("orchard_dictionary_versions"));
    if (!species || !cultivars || !pests || !versions) return false;
    // The condition "1" matches every row, so a single existing species keeps out all starter
    // species and cultivars. The cultivar table itself is not counted.
    const bool loadSpecies = rows.count(*species, SqlClause{"1", {}}) == 0;
    const bool loadPests = rows.count(*pests, SqlClause{"1", {}}) == 0;
    if (!loadSpecies && !loadPests) return false;

    // No user id: the starter rows belong to the service, not to a user.
    const Caller serviceRole{QString(), QStringLiteral("service_role"), QString()};
    // Passes no previous row, so each call writes a new one; columns the entry leaves out take
    // their table defaults.
    auto put = [&](const TableSpec &table, Json row) { rows.write(table, rows.withDefaults(table, std::move(row), serviceRole), std::nullopt, false); };
    QStringList loaded;
    // Opened only once there is something to load. Both halves and the version rows commit
    // together.
    WriteTransaction tx(rows.transactions());
    if (loadSpecies) {
        for (const StarterSpecies &s : starterSpecies()) {
            const std::string speciesId = stableId(QStringLiteral("species/") + QString::fromUtf8(s.canonical));
            Json aliases = Json::array();
            for (const char *a : s.aliases) aliases.push_back(a);
            put(*species, Json{{"id", speciesId}, {"canonical_name", s.canonical}, {"display_name_zh", s.zh}, {"display_name_en", s.en},
                               {"emoji", s.emoji}, {"aliases", aliases}, {"is_verified", true},
                               {"image_path", std::string(s.canonical) + ".webp"}});
            auto cultivar = [&](const std::string &canonical, const char *zh, const char *en, bool unspecified) {
                // The path names the species as well, so two species may each have a cultivar of
                // one name: Fuji hashes "cultivar/apple/fuji". The leading "species/", "cultivar/"
                // or "pest/" keeps the three kinds apart.
                Json row{{"id", stableId(QStringLiteral("cultivar/%1/%2").arg(QString::fromUtf8(s.canonical), QString::fromStdString(canonical)))},
                         {"species_id", speciesId}, {"canonical_name", canonical}, {"display_name_zh", zh},
                         {"aliases", Json::array()}, {"ripening_month", Json::array()}, {"is_verified", true},
                         {"is_unspecified", unspecified}};
                // The generic entry passes a null pointer, which must not be turned into a JSON
                // string.
                if (en) row["display_name_en"] = en;
                if (cultivarPictures().contains(QString::fromStdString(canonical))) row["image_path"] = canonical + ".webp";
                put(*cultivars, std::move(row));
            };
            // The species name in front keeps these canonical names distinct across species, as in
            // "apple_unspecified".
            cultivar(std::string(s.canonical) + "_unspecified", "不确定 / 通用", nullptr, true);
            for (const StarterCultivar &c : s.cultivars) cultivar(c.canonical, c.zh, c.en, false);
        }
        // Both names are noted, since both tables were filled and each has a version of its own.
        loaded << QStringLiteral("orchard_species") << QStringLiteral("orchard_cultivars");
    }
    if (loadPests) {
        for (const StarterPest &p : starterPests()) {
            Json parts = Json::array();
            for (const char *part : p.parts) parts.push_back(part);
            // No image_path is set, unlike for species; a pest is shown by the emoji of its kind.
            put(*pests, Json{{"id", stableId(QStringLiteral("pest/") + QString::fromUtf8(p.canonical))}, {"canonical_name", p.canonical},
                             {"display_name_zh", p.zh}, {"display_name_en", p.en}, {"kind", p.kind}, {"emoji", kindEmoji(p.kind)},
                             {"aliases", Json::array()}, {"affected_parts", parts}, {"is_verified", true}});
        }
        loaded << QStringLiteral("orchard_pests");
    }
    // Devices pull a dictionary table when its version moves.
    for (const QString &table : loaded) {
        const Json key{{"table_name", table.toStdString()}};
        const std::optional<Json> previous = rows.find(*versions, key);
        Json row = previous ? *previous : rows.withDefaults(*versions, key, serviceRole);
        // A missing version counts as 0, so a first load stores 1, while a stored 4 becomes 5. It
        // is raised rather than reset, because a device that already saw 4 must notice a change.
        row["version"] = row.value("version", Json(0)).get<qint64>() + 1;
        rows.write(*versions, std::move(row), previous, false);
    }
    // Committing after the versions keeps a raised version from becoming visible without the rows
    // it announces.
    tx.commit();
    return true;
}

}  // namespace tl::backend
