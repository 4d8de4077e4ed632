#pragma once
// The five tools through which the model works on the user's protocol bundles: draft a whole
// bundle with the auxiliary model, list the user's bundles, change a draft's meta fields, and
// delete or publish a draft (both after the user's answer on the host's confirmation card).
// A published bundle is final: it can be neither changed nor deleted here.
#include <functional>
#include <memory>

#include "services/orchard/bundle_generator.h"
#include "services/orchard/bundle_repository.h"
#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

class DraftProtocolBundleTool : public OrchardTool {
public:
    DraftProtocolBundleTool(std::shared_ptr<const ProtocolBundleAiGenerator> generator, std::shared_ptr<const SpeciesRepository> species,
                            std::shared_ptr<const CultivarRepository> cultivars, std::function<SessionCostAccumulator *()> sessionCost)
        : _generator(std::move(generator)), _species(std::move(species)), _cultivars(std::move(cultivars)),
          _sessionCost(std::move(sessionCost)) {}
    QString name() const override { return QStringLiteral("orchard_draft_bundle"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const ProtocolBundleAiGenerator> _generator;
    std::shared_ptr<const SpeciesRepository> _species;
    std::shared_ptr<const CultivarRepository> _cultivars;
    std::function<SessionCostAccumulator *()> _sessionCost;
};

class ListMyBundlesTool : public OrchardTool {
public:
    explicit ListMyBundlesTool(std::shared_ptr<ProtocolBundleRepository> bundles) : _bundles(std::move(bundles)) {}
    QString name() const override { return QStringLiteral("orchard_list_my_bundles"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<ProtocolBundleRepository> _bundles;
};

class UpdateMyBundleTool : public OrchardTool {
public:
    explicit UpdateMyBundleTool(std::shared_ptr<ProtocolBundleRepository> bundles) : _bundles(std::move(bundles)) {}
    QString name() const override { return QStringLiteral("orchard_update_my_bundle"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<ProtocolBundleRepository> _bundles;
};

class DeleteMyBundleTool : public ConfirmedOrchardTool {
public:
    explicit DeleteMyBundleTool(std::shared_ptr<ProtocolBundleRepository> bundles) : _bundles(std::move(bundles)) {}
    QString name() const override { return QStringLiteral("orchard_delete_my_bundle"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<ProtocolBundleRepository> _bundles;
};

class PublishMyBundleTool : public ConfirmedOrchardTool {
public:
    explicit PublishMyBundleTool(std::shared_ptr<ProtocolBundleRepository> bundles) : _bundles(std::move(bundles)) {}
    QString name() const override { return QStringLiteral("orchard_publish_my_bundle"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<ProtocolBundleRepository> _bundles;
};

/// The bundle as the tools show it to the model.
Json bundleSummary(const ProtocolBundleEntity &bundle);

/// The five tools in the order the model is offered them: draft, list, update, delete, publish.
std::vector<AiToolPtr> buildBundleTools(std::shared_ptr<const ProtocolBundleAiGenerator> generator,
                                        std::shared_ptr<ProtocolBundleRepository> bundles,
                                        std::shared_ptr<const SpeciesRepository> species,
                                        std::shared_ptr<const CultivarRepository> cultivars,
                                        std::function<SessionCostAccumulator *()> sessionCost);

}  // namespace tl::orchard
