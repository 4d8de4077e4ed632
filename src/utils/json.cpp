#include "utils/json_parse.h"

#include <QByteArrayView>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>

#include "utils/json_dom.h"

namespace tl {

namespace {

/// Whether arrays and objects nest deeper than `limit` anywhere in the text. One pass over the
/// bytes, much cheaper than parsing; exact for every text the parser accepts, since brackets
/// inside strings are skipped and a stray closing bracket fails the parse anyway.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

QString tooDeepMessage() { return QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth); }

std::optional<Json> parseFast(std::string_view text) {
    JsonDomParser parser;
    simdjson::dom::element root;
    if (!parser.parse(text, root)) return std::nullopt;
    Json out;
    toJson(root, out);
    return out;
}

}  // namespace

simdjson::dom::parser *JsonDomParser::parserFor(size_t textSize) {
    // A parser keeps its buffers (grown to the longest text so far) for the next text; one per
    // thread, since parsing runs on workers too. Texts past 64 KiB get a parser of their own, so
    // that no thread keeps buffers of several times a large text's size.
    constexpr size_t kKeptCapacity = 64 * 1024;
    if (textSize > kKeptCapacity) {
        simdjson::dom::parser *own = &_own.emplace();
        return own->allocate(textSize, kMaxJsonDepth) == simdjson::SUCCESS ? own : nullptr;
    }
    thread_local simdjson::dom::parser kept;
    thread_local bool depthSet = false;  // the limit is set with the first buffers; growing keeps it
    if (!depthSet && kept.allocate(4096, kMaxJsonDepth) != simdjson::SUCCESS) return nullptr;
    depthSet = true;
    return &kept;
}

bool JsonDomParser::parse(std::string_view text, simdjson::dom::element &out) {
    simdjson::dom::parser *parser = parserFor(text.size());
    return parser && parser->parse(text.data(), text.size()).get(out) == simdjson::SUCCESS;
}

bool JsonDomParser::parseInto(std::string_view text, simdjson::dom::document &document, simdjson::dom::element &out) {
    simdjson::dom::parser *parser = parserFor(text.size());
    return parser && parser->parse_into_document(document, text.data(), text.size()).get(out) == simdjson::SUCCESS;
}

namespace {

/// Builds the project's Json from simdjson's elements, asking `stop` every so many values: one
/// large text's value takes long to build, far longer than the scan that found its values.
struct JsonBuild {
    const std::function<bool()> &stop;
    std::uint64_t values = 0;
    bool stopped = false;

    void build(simdjson::dom::element element, Json &out) {
        if (stopped) return;
        if (stop && ++values % 1024 == 0 && stop()) {
            stopped = true;
            return;
        }
        using Type = simdjson::dom::element_type;
        switch (element.type()) {
        case Type::OBJECT: {
            out = Json::object();
            auto &object = out.get_ref<Json::object_t &>();
            const simdjson::dom::object fields = element.get_object().value_unsafe();
            object.reserve(fields.size());
            for (const simdjson::dom::key_value_pair field : fields)
                build(field.value, object.emplace(std::string(field.key), Json()).first->second);
            break;
        }
        case Type::ARRAY: {
            out = Json::array();
            auto &array = out.get_ref<Json::array_t &>();
            const simdjson::dom::array items = element.get_array().value_unsafe();
            array.reserve(items.size());
            for (const simdjson::dom::element item : items) build(item, array.emplace_back());
            break;
        }
        case Type::STRING: out = std::string(element.get_string().value_unsafe()); break;
        case Type::INT64: {
            const int64_t value = element.get_int64().value_unsafe();
            if (value >= 0) out = uint64_t(value);
            else out = value;
            break;
        }
        case Type::UINT64: out = element.get_uint64().value_unsafe(); break;
        case Type::DOUBLE: out = element.get_double().value_unsafe(); break;
        case Type::BOOL: out = element.get_bool().value_unsafe(); break;
        case Type::NULL_VALUE: out = nullptr; break;
        }
    }
};

}  // namespace

void toJson(simdjson::dom::element element, Json &out) {
    const std::function<bool()> never;
    JsonBuild{never}.build(element, out);
}

namespace {

/// A text the fast parser refused: refused in turn when nested too deep, else read by nlohmann's
/// parser (an integer past 64 bits), with the reason of a refusal in `error`.
std::optional<Json> parseRefusedFast(std::string_view text, QString *error) {
    if (nestsDeeperThan(text, kMaxJsonDepth)) {
        if (error) *error = tooDeepMessage();
        return std::nullopt;
    }
    if (!error) {
        Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception &e) {
        *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

}  // namespace

std::optional<Json> parseJson(std::string_view text, QString *error) {
    if (auto fast = parseFast(text)) return fast;
    return parseRefusedFast(text, error);
}

std::optional<Json> parseJsonUntil(std::string_view text, const std::function<bool()> &stop, bool &stopped) {
    stopped = false;
    JsonDomParser parser;
    simdjson::dom::element root;
    if (!parser.parse(text, root)) return parseRefusedFast(text, nullptr);
    JsonBuild build{stop};
    Json out;
    build.build(root, out);
    stopped = build.stopped;
    if (stopped) return std::nullopt;
    return out;
}

std::optional<Json> parseJson(const QByteArray &text, QString *error) {
    return parseJson(std::string_view(text.constData(), text.size()), error);
}
std::optional<Json> parseJson(const QByteArray &text) { return parseJson(text, nullptr); }

std::optional<Json> parseJson(const QString &text, QString *error) { return parseJson(text.toUtf8(), error); }
std::optional<Json> parseJson(const QString &text) { return parseJson(text.toUtf8(), nullptr); }

Json parseJsonOrThrow(std::string_view text) {
    if (auto fast = parseFast(text)) return std::move(*fast);
    if (nestsDeeperThan(text, kMaxJsonDepth)) throw JsonParseError(tooDeepMessage().toStdString());
    try {
        return Json::parse(text);
    } catch (const Json::exception &e) {
        throw JsonParseError(e.what());
    }
}

QString jsonString(const Json &obj, const char *key, const QString &fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> jsonOptString(const Json &obj, const char *key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

qint64 jsonInt(const Json &obj, const char *key, qint64 fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
    return fallback;
}

double jsonNumber(const Json &obj, const char *key, double fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

bool jsonBool(const Json &obj, const char *key, bool fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

namespace {

/// Whether any of eight bytes may need an escape: a control character, a quote or a backslash
/// (the word tests for a byte below 0x20 and for a zero byte after matching each).
bool anyEscapeIn(quint64 x) {
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    constexpr quint64 kTops = 0x8080808080808080ULL;
    const auto zeroByte = [](quint64 v) { return (v - kOnes) & ~v & kTops; };
    return (((x - kOnes * 0x20) & ~x & kTops) | zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void appendJsonString(std::string &out, std::string_view text) {
    if (!QByteArrayView(text.data(), qsizetype(text.size())).isValidUtf8()) {
        out += Json(std::string(text)).dump();
        return;
    }
    out += '"';
    static const char hex[] = "0123456789abcdef";
    const char *p = text.data();
    const size_t n = text.size();
    // Runs of characters that need no escape go in at once, found eight bytes at a time: nearly
    // every text of a conversation has few escapes or none.
    size_t plain = 0;
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            quint64 x;
            std::memcpy(&x, p + i, sizeof x);
            if (!anyEscapeIn(x)) {
                i += 8;
                continue;
            }
        }
        const auto ch = static_cast<unsigned char>(p[i]);
        if (ch >= 0x20 && ch != '"' && ch != '\\') {
            ++i;
            continue;
        }
        out.append(p + plain, i - plain);
        plain = ++i;
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[(ch >> 4) & 0xF];
            out += hex[ch & 0xF];
        }
    }
    out.append(p + plain, n - plain);
    out += '"';
}

void appendJson(std::string &out, const Json &value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto &[key, item] : value.get_ref<const Json::object_t &>()) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, key);
            out += ':';
            appendJson(out, item);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &item : value.get_ref<const Json::array_t &>()) {
            if (!first) out += ',';
            first = false;
            appendJson(out, item);
        }
        out += ']';
        break;
    }
    case Json::value_t::string: appendJsonString(out, value.get_ref<const std::string &>()); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        std::array<char, 24> digits;
        const auto written = value.is_number_unsigned()
                                 ? std::to_chars(digits.begin(), digits.end(), value.get<std::uint64_t>())
                                 : std::to_chars(digits.begin(), digits.end(), value.get<std::int64_t>());
        out.append(digits.data(), written.ptr);
        break;
    }
    default: out += value.dump(); break;  // a float's shortest form, and the rare kinds
    }
}

}  // namespace tl
