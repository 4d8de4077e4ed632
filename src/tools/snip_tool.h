#pragma once
// The tool by which the model drops earlier user messages from its own future context. Packed
// user messages end with "[id:xxxxxxxx]"; the tool maps those short ids back to message uuids
// and hands them to the turn loop, which filters them out of every later request. The user's
// transcript keeps them.
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "tool.h"

namespace tl {

class SnipTool : public AiTool {
public:
    QString name() const override { return QStringLiteral("snip_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::background; }
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    bool isDestructive() const override { return false; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Snip"); }
    std::optional<QString> getActivityDescription(const Json &input) const override;

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QCoro::Task<ToolOutcome> execute(Json input) override;

    /// The short ids of the request the model last saw → message uuids, built the first time a
    /// snip asks (few requests end in one, and a long conversation's table is not free).
    void bindLookup(std::function<QHash<QString, QString>()> build);
    /// Messages of the running turn may not be snipped; the set is currently always empty.
    void bindCurrentTurnUuids();

private:
    struct Lookup {
        std::function<QHash<QString, QString>()> build;
        std::once_flag once;
        QHash<QString, QString> built;
        const QHash<QString, QString> &table() {
            std::call_once(once, [this] {
                if (build) built = build();
            });
            return built;
        }
    };
    std::shared_ptr<Lookup> _lookup = std::make_shared<Lookup>();
    std::shared_ptr<const QSet<QString>> _currentTurn = std::make_shared<const QSet<QString>>();
};

}  // namespace tl
