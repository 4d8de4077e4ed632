// The field schemas that guide the inventory normaliser, one per category.
#include "services/domain_data/inventory.h"

namespace tl {
namespace {

using C = InventoryCategory;

// Builds the schemas in a fixed order, and two things rest on that order: the field order inside
// an entry is the order of the prompt lines, and the last entry is the one
// InventorySchemaRegistry::get falls back to. Apart from "category", the examples use only keys
// declared in their own field list, so renaming a field means changing both places.
std::vector<InventoryFieldSchema> buildSchemas() {
    std::vector<InventoryFieldSchema> out;
    // The example settles two readings. "One bottle of 100ml" becomes quantity 100 with unit "ml",
    // so the volume counts and not the bottle. The product name in the description becomes its
    // active ingredient and concentration, which the text itself does not spell out.
    out.push_back({C::pesticide,
                   {{"subcategory", "kind of pest target (e.g. 杀螨剂 / 杀菌剂 / 杀虫剂)"},
                    {"active_ingredient", "chemical name + concentration (e.g. \"炔螨特 73%\")"},
                    {"targets", "string[] — pests/diseases this treats (e.g. [\"红蜘蛛\",\"白粉虱\"])"},
                    {"form", "formulation: 乳油 / 水剂 / 可湿性粉剂 / 颗粒 / 悬浮剂"},
                    {"dilution", "recommended dilution ratio (e.g. \"1500-2000 倍\")"},
                    {"usage", "how to apply (e.g. \"叶面喷雾, 7-10 天一次\")"},
                    {"compatible_with", "string[] — safe to tank-mix with these"},
                    {"incompatible_with", "string[] — do NOT tank-mix with these"},
                    {"quantity", "number — current remaining amount"},
                    {"unit", "unit of quantity (e.g. \"ml\" / \"g\")"},
                    {"low_stock_threshold", "number — alert when quantity drops below this"},
                    {"purchased_at", "date string YYYY-MM-DD (optional)"},
                    {"expires_at", "date string YYYY-MM-DD (optional)"}},
                   InventoryFieldSchema::Example{
                       "用户家里有一瓶 100ml 的克螨特乳油, 治红蜘蛛, 前天买的",
                       Json{{"category", "pesticide"}, {"subcategory", "杀螨剂"}, {"active_ingredient", "炔螨特 73%"},
                            {"targets", Json::array({"红蜘蛛"})}, {"form", "乳油"}, {"quantity", 100}, {"unit", "ml"}}}});
    // The elements are built with Json::array, which states a list outright and does not leave the
    // braces to the library's choice between object and array. plainForm later writes it as
    // ["Fe","Mn","Zn","Cu","B","Mo"].
    out.push_back({C::fertilizer,
                   {{"subcategory", "fertilizer family (e.g. 叶面肥 / 复合肥 / 有机肥 / 微量元素)"},
                    {"fertilizer_type", "速效 / 缓释 / 螯合 / 水溶 / 颗粒"},
                    {"elements", "string[] of element symbols (e.g. [\"N\",\"P\",\"K\"] or [\"Fe\",\"Mn\",\"Zn\",\"Cu\",\"B\",\"Mo\"])"},
                    {"npk_ratio", "NPK ratio if present (e.g. \"20-20-20\")"},
                    {"form", "剂型: 粉剂 / 液体 / 颗粒 / 水溶粉"},
                    {"dilution", "recommended dilution if foliar/water-soluble"},
                    {"usage", "how to apply (e.g. \"灌根 / 叶面喷雾 / 撒施\")"},
                    {"quantity", "number — current remaining amount"},
                    {"unit", "unit of quantity"},
                    {"low_stock_threshold", "number — alert threshold"},
                    {"purchased_at", "YYYY-MM-DD"},
                    {"expires_at", "YYYY-MM-DD"}},
                   InventoryFieldSchema::Example{
                       "用户告诉我, 他家里有一瓶杜高 EDTA-TE 全微量元素, 前天新买的",
                       Json{{"category", "fertilizer"}, {"subcategory", "微量元素"}, {"fertilizer_type", "螯合"},
                            {"elements", Json::array({"Fe", "Mn", "Zn", "Cu", "B", "Mo"})}, {"usage", "叶面喷雾"}}}});
    // Size can be given as diameter and height or as a volume; the example gives only the
    // diameter, 20, and leaves height_cm and volume_l out. has_drainage is a real boolean, so it
    // reaches the prompt as true without quotes.
    out.push_back({C::container,
                   {{"subcategory", "kind of container (e.g. 加仑盆 / 陶盆 / 控根盆 / 育苗盆)"},
                    {"diameter_cm", "number — top diameter in cm"},
                    {"height_cm", "number — height in cm"},
                    {"volume_l", "number — volume in liters (use when diameter/height unknown)"},
                    {"material", "塑料 / 陶瓷 / 紫砂 / 无纺布 / 木"},
                    {"has_drainage", "boolean — does it have drainage holes"},
                    {"quantity", "number — how many of this exact spec"},
                    {"unit", "\"个\" by default"},
                    {"low_stock_threshold", "number — alert threshold (rare for containers)"}},
                   InventoryFieldSchema::Example{
                       "我有 5 个 Φ20cm 的塑料加仑盆, 都带底孔",
                       Json{{"category", "container"}, {"subcategory", "加仑盆"}, {"diameter_cm", 20}, {"material", "塑料"},
                            {"has_drainage", true}, {"quantity", 5}, {"unit", "个"}}}});
    // The unit is part of the key name, so values must be converted: the 1.2m in the example
    // becomes length_cm 120. Length is in centimetres but diameter in millimetres.
    out.push_back({C::tool,
                   {{"subcategory", "kind of tool (e.g. 爬藤杆 / 修剪剪 / 喷壶 / 嫁接刀)"},
                    {"length_cm", "number — length if applicable"},
                    {"diameter_mm", "number — diameter if applicable"},
                    {"material", "包塑钢 / 不锈钢 / 竹 / 塑料"},
                    {"quantity", "number"},
                    {"unit", "\"根\" / \"把\" / \"个\""},
                    {"low_stock_threshold", "number — alert threshold"}},
                   InventoryFieldSchema::Example{
                       "家里有 10 根 1.2m 的包塑爬藤杆",
                       Json{{"category", "tool"}, {"subcategory", "爬藤杆"}, {"length_cm", 120}, {"material", "包塑钢"},
                            {"quantity", 10}, {"unit", "根"}}}});
    // A pH range is split over two numeric fields: "5.5 to 6.5" gives ph_min 5.5 and ph_max 6.5,
    // not one text value.
    out.push_back({C::substrate,
                   {{"subcategory", "介质类型 (e.g. 营养土 / 椰糠 / 珍珠岩 / 蛭石 / 赤玉土)"},
                    {"composition", "配比描述 (e.g. \"泥炭 60% + 珍珠岩 20% + 蛭石 20%\")"},
                    {"ph_min", "number"},
                    {"ph_max", "number"},
                    {"quantity", "number"},
                    {"unit", "\"L\" / \"kg\" / \"袋\""},
                    {"low_stock_threshold", "number"}},
                   InventoryFieldSchema::Example{
                       "剩 20L 椰糠, pH 大概 5.5 到 6.5",
                       Json{{"category", "substrate"}, {"subcategory", "椰糠"}, {"ph_min", 5.5}, {"ph_max", 6.5},
                            {"quantity", 20}, {"unit", "L"}}}});
    // The count word in the description supplies both values: two units become quantity 2 and unit
    // "台". This entry has no stock threshold and no date fields, so the prompt does not offer them
    // for appliances.
    out.push_back({C::appliance,
                   {{"subcategory", "appliance type (e.g. 微波炉 / 烤箱 / 压力锅 / 电磁炉)"},
                    {"brand", "brand name (e.g. 美的 / 苏泊尔)"},
                    {"model", "model number/name (e.g. \"MP-501\")"},
                    {"quantity", "number — how many of this appliance"},
                    {"unit", "\"台\" / \"个\" / \"双\""}},
                   InventoryFieldSchema::Example{
                       "家里有两台美的的微波炉",
                       Json{{"category", "appliance"}, {"subcategory", "微波炉"}, {"brand", "美的"}, {"quantity", 2},
                            {"unit", "台"}}}});
    // The example shows a vague date made exact: "end of the year" becomes the last day of that
    // year in the YYYY-MM-DD form the field asks for. As with pesticides, one 500ml bottle is
    // stored as 500 "ml".
    out.push_back({C::condiment,
                   {{"subcategory", "condiment type (e.g. 生抽 / 盐 / 白糖 / 料酒)"},
                    {"brand", "brand name (e.g. 海天 / 海堤)"},
                    {"quantity", "number — current remaining amount"},
                    {"unit", "unit of quantity (e.g. \"ml\" / \"g\" / \"瓶\")"},
                    {"low_stock_threshold", "number — alert threshold"},
                    {"expires_at", "date string YYYY-MM-DD (optional)"}},
                   InventoryFieldSchema::Example{
                       "我刚买了一瓶 500ml 海天生抽，保质期到 2027 年底",
                       Json{{"category", "condiment"}, {"subcategory", "生抽"}, {"brand", "海天"}, {"quantity", 500},
                            {"unit", "ml"}, {"expires_at", "2027-12-31"}}}});
    // Must stay the last entry, because get() returns schemas.back() for a category it does not
    // find. It has no example, so renderForPrompt leaves out the whole "Example:" block; its
    // "extra" object takes whatever has no field of its own.
    out.push_back({C::other,
                   {{"subcategory", "free-form sub-classification"},
                    {"quantity", "number"},
                    {"unit", "free-form"},
                    {"low_stock_threshold", "number"},
                    {"extra", "object — any free-form key/value pairs that do not fit a standard slot"}},
                   std::nullopt});
    return out;
}

/// A value as the example line writes it: text in double quotes, lists bracketed, others plain
/// (no escaping, as the model reads it).
QString plainForm(const Json &value, bool quoteText) {
    if (value.is_string()) {
        const QString text = fromStd(value.get<std::string>());
        return quoteText ? u'"' + text + u'"' : text;
    }
    // Items are always quoted when they are text, whatever the caller asked for the outer value,
    // so a list stays readable as JSON. The recursion also covers lists inside lists.
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) items << plainForm(item, true);
        return u'[' + items.join(u',') + u']';
    }
    // Numbers, booleans, null and objects use the JSON library's own text: 5.5 stays 5.5 and true
    // stays true.
    return fromStd(value.dump());
}

}  // namespace

// Finds the schema by a linear scan over the eight entries. The returned reference stays valid for
// the rest of the program, since the list is static and is not changed after it is built.
const InventoryFieldSchema &InventorySchemaRegistry::get(InventoryCategory category) {
    // Built on the first call only; C++ guarantees that this initialisation runs once even when
    // several threads arrive together.
    static const std::vector<InventoryFieldSchema> schemas = buildSchemas();
    for (const InventoryFieldSchema &schema : schemas)
        if (schema.category == category) return schema;
    // An unmatched category gets the "other" schema, so callers need no error path. It relies on
    // that entry being pushed last.
    return schemas.back();
}

// Writes the schema as plain text: the required category line, one line per optional field, then
// the worked example if there is one. The text is put together afresh on each call.
QString InventorySchemaRegistry::renderForPrompt(InventoryCategory category) {
    const InventoryFieldSchema &schema = get(category);
    // The category is stated here and not in the field lists. The "category" value inside each
    // example is typed by hand in buildSchemas, so it has to agree with what
    // inventoryCategoryDbValue returns.
    QString out = QStringLiteral("Required: category (must equal \"%1\")\n").arg(inventoryCategoryDbValue(category));
    out += QStringLiteral("Optional fields (omit if not mentioned in description):\n");
    // A field becomes one bullet: {"ph_min", "number"} turns into "  - ph_min: number". The
    // description is copied as it stands, so a line break in it would split the bullet.
    for (const auto &[key, description] : schema.fields) out += QStringLiteral("  - ") + key + QStringLiteral(": ") + description + u'\n';
    if (schema.example) {
        QStringList entries;
        out += QStringLiteral("Example:\n  description: ") + schema.example->description + u'\n';
        // The object is put together by hand, entry by entry, so that its text values go through
        // plainForm. The substrate example yields entries such as "ph_min":5.5 and "unit":"L",
        // joined with commas and no spaces.
        for (const auto &item : schema.example->json.items())
            entries << u'"' + fromStd(item.key()) + QStringLiteral("\":") + plainForm(item.value(), true);
        out += QStringLiteral("  json: {") + entries.join(u',') + QStringLiteral("}\n");
    }
    return out;
}

}  // namespace tl
