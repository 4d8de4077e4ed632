// The model catalogue and what its use costs. The operator's built-in models and their provider
// keys are written with the service key only; users read the catalogue but never the keys
// (the model proxy alone uses them). Custom models belong to their owner. Balances and the
// ledger are written by the model proxy and read by their owner; what its running calls hold of
// a balance is the proxy's alone.
#include <SQLiteCpp/SQLiteCpp.h>

#include "tables/schema.h"

namespace tl::backend {

void registerModelTables(const Schema &schema) {
    TableSpec models;
    models.name = QStringLiteral("cc_ai_models");
    models.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("enabled"), ColumnType::Boolean, ColumnDefault::True, false},
        {QStringLiteral("sort_order"), ColumnType::Integer},
        {QStringLiteral("display_name"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("mode"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("children"), ColumnType::Json},
        {QStringLiteral("context_window"), ColumnType::Integer},
        {QStringLiteral("max_output_tokens"), ColumnType::Integer},
        {QStringLiteral("max_output_tokens_escalated"), ColumnType::Integer},
        {QStringLiteral("params"), ColumnType::Json},
        {QStringLiteral("is_default_small_fast"), ColumnType::Boolean, ColumnDefault::False, false},
    };
    models.key = {QStringLiteral("id")};
    models.timestamps = true;
    models.read = ReadRule::SignedIn;
    models.write = WriteRule::Nobody;
    schema.tables.add(std::move(models));

    TableSpec secrets;
    secrets.name = QStringLiteral("cc_ai_model_secrets");
    secrets.columns = {
        {QStringLiteral("model_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("api_key"), ColumnType::Text},
    };
    secrets.key = {QStringLiteral("model_id")};
    secrets.read = ReadRule::Nobody;
    secrets.write = WriteRule::Nobody;
    schema.tables.add(std::move(secrets));

    TableSpec custom;
    custom.name = QStringLiteral("cc_user_custom_models");
    custom.columns = {
        {QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::NewUuid, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("display_name"), ColumnType::Text},
        {QStringLiteral("mode"), ColumnType::Text},
        {QStringLiteral("children"), ColumnType::Json, ColumnDefault::EmptyObject},
        {QStringLiteral("context_window"), ColumnType::Integer},
        {QStringLiteral("max_output_tokens"), ColumnType::Integer},
        {QStringLiteral("max_output_tokens_escalated"), ColumnType::Integer},
    };
    // Keyed with the owner, as every table users write: no id of another user's rows can
    // collide with (and so reveal or block) a caller's own.
    custom.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    custom.ownerColumn = QStringLiteral("user_id");
    custom.timestamps = true;
    custom.read = ReadRule::Owner;
    custom.write = WriteRule::Owner;
    schema.tables.add(std::move(custom));

    TableSpec balances;
    balances.name = QStringLiteral("user_balances");
    balances.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("credits"), ColumnType::Number, ColumnDefault::Zero, false},
        // What calls cost beyond the balance they could take: the next call pays it first.
        {QStringLiteral("debt"), ColumnType::Integer, ColumnDefault::Zero, false},
    };
    balances.key = {QStringLiteral("user_id")};
    balances.ownerColumn = QStringLiteral("user_id");
    balances.timestamps = true;
    balances.read = ReadRule::Owner;
    balances.write = WriteRule::Nobody;
    balances.check = [](const Json &row) -> std::optional<QString> {
        const Json credits = row.value("credits", Json());
        if (credits.is_number() && credits.get<double>() < 0) return QStringLiteral("credits must not be below zero");
        const Json debt = row.value("debt", Json());
        if (debt.is_number() && debt.get<double>() < 0) return QStringLiteral("debt must not be below zero");
        return std::nullopt;
    };
    schema.tables.add(std::move(balances));
    // The credits each running call of the model proxy holds until it settles; a reservation
    // past its expiry (a call cut short by a crash) no longer holds anything. Beside them, the
    // request ids of the calls that ran or run: one id is sent upstream and billed once. Each bill
    // forgets its user's ids past their age (as does a claim that finds its id taken), found by the
    // index rather than by reading them all.
    schema.rows.db().exec(R"(
CREATE TABLE IF NOT EXISTS model_proxy_reservations(
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, model_id TEXT, request_id TEXT,
  amount INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS model_proxy_reservations_user ON model_proxy_reservations(user_id);
CREATE TABLE IF NOT EXISTS model_proxy_requests(
  user_id TEXT NOT NULL, request_id TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(user_id, request_id));
CREATE INDEX IF NOT EXISTS model_proxy_requests_age ON model_proxy_requests(user_id, created_at);
)");
    // One service at a time runs on a data folder, and its calls live in its process: a hold found
    // at start belongs to a call of a process that ended without settling (a crash, a kill). It
    // is let go now, not at its expiry an hour later, in which the user could not spend the
    // credits it held. Its request id stays spent.
    schema.rows.db().exec("DELETE FROM model_proxy_reservations");

    TableSpec ledger;
    ledger.name = QStringLiteral("billing_ledger");
    ledger.columns = {
        {QStringLiteral("id"), ColumnType::Integer, ColumnDefault::None, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("type"), ColumnType::Text},
        {QStringLiteral("amount"), ColumnType::Integer},
        {QStringLiteral("credits_after"), ColumnType::Integer},
        {QStringLiteral("model_id"), ColumnType::Text},
        {QStringLiteral("session_id"), ColumnType::Text},
        {QStringLiteral("tokens_in"), ColumnType::Integer},
        {QStringLiteral("tokens_out"), ColumnType::Integer},
        {QStringLiteral("meta"), ColumnType::Json},
        {QStringLiteral("created_at"), ColumnType::Timestamp, ColumnDefault::Now},
    };
    ledger.key = {QStringLiteral("id")};
    ledger.ownerColumn = QStringLiteral("user_id");
    ledger.read = ReadRule::Owner;
    ledger.write = WriteRule::Nobody;
    schema.tables.add(std::move(ledger));
}

}  // namespace tl::backend
