#pragma once
// The one parse of JSON text: `parseJson` (utils/json.h) and the forms here refuse a document
// nested deeper than kMaxJsonDepth before any value is built. Everything read from outside
// (peers, files, the model's stream, clients of the backend) goes through them, so that
// copying, printing or comparing a parsed value never recurses past that many levels.
#include <functional>
#include <stdexcept>
#include <string_view>

#include "utils/json.h"

namespace tl {

/// The deepest nesting of arrays and objects a JSON text may have.
inline constexpr int kMaxJsonDepth = 256;

/// Like parseJson(text), with the reason of a refusal in `error`.
std::optional<Json> parseJson(std::string_view text, QString *error = nullptr);
std::optional<Json> parseJson(const QByteArray &text, QString *error);
std::optional<Json> parseJson(const QString &text, QString *error);
/// Like parseJson(text), except that building the value asks `stop` now and then and gives up
/// once it says so: none, with `stopped` set. (A text only the slower parser reads is read whole.)
std::optional<Json> parseJsonUntil(std::string_view text, const std::function<bool()> &stop, bool &stopped);

/// A text that `parseJsonOrThrow` refused; what() gives the reason.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The same parse for code that reports failures as exceptions: throws JsonParseError.
Json parseJsonOrThrow(std::string_view text);
inline Json parseJsonOrThrow(const QByteArray &text) { return parseJsonOrThrow(std::string_view(text.constData(), text.size())); }
inline Json parseJsonOrThrow(const QString &text) { return parseJsonOrThrow(text.toUtf8()); }

}  // namespace tl
