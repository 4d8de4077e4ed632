#pragma once
// The models a user can choose: the operator's built-in catalogue (`cc_ai_models`) followed by
// the user's own custom models (`cc_user_custom_models`). Built-in models are always called
// through the backend's model proxy, which holds their provider keys, so the client never
// reads those keys. A custom model's key lives in secure storage; its row holds a reference.
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"

namespace tl {

class BackendClient;
class CustomModelKeyStore;

class ModelCatalogRepository {
public:
    using UserIdGetter = std::function<std::optional<QString>()>;
    /// `userId`: whose custom models to read (none: whatever the backend's row rules return).
    ModelCatalogRepository(BackendClient *client, std::shared_ptr<CustomModelKeyStore> keys, UserIdGetter userId = {});

    /// Built-in models (enabled rows, by sort order descending, empty last), then custom models
    /// (newest first). Backend errors, rows of the wrong shape and a missing built-in price fail
    /// the whole read.
    QCoro::Task<std::vector<AiModel>> fetchAvailable();
    /// "builtin:" + the id of the enabled row marked as the default small fast model, or none.
    QCoro::Task<std::optional<QString>> fetchDefaultSmallFastModelId();

    /// The model of one `cc_ai_models` row; none when it has no child.
    static std::optional<AiModel> builtinFromRow(const Json &row);

private:
    BackendClient *_client;
    std::shared_ptr<CustomModelKeyStore> _keys;
    UserIdGetter _userId;
};

class CustomModelRepository {
public:
    using UserIdGetter = std::function<std::optional<QString>()>;
    CustomModelRepository(BackendClient *client, std::shared_ptr<CustomModelKeyStore> keys, UserIdGetter userId);

    /// Stores each child's key in secure storage and inserts the row with references only.
    /// StateError "Not authenticated" when nobody is signed in (nothing is written then).
    QCoro::Task<AiModel> create(std::map<QString, AiSubModel> children, QString displayName, CompositeMode mode);
    /// `rowId` is the model id without "custom:". Keys of the replaced children are removed.
    QCoro::Task<AiModel> update(QString rowId, std::map<QString, AiSubModel> children, QString displayName,
                                CompositeMode mode);
    /// Deletes the row and the keys it referred to.
    QCoro::Task<void> remove(QString rowId);

private:
    QCoro::Task<Json> storeChildren(const std::map<QString, AiSubModel> &children);
    QCoro::Task<void> forgetKeys(Json children);

    BackendClient *_client;
    std::shared_ptr<CustomModelKeyStore> _keys;
    UserIdGetter _userId;
};

/// A custom model's row as a model; each child's key is read from `keys` by its reference
/// (a row written before keys moved to secure storage may still carry "api_key" itself).
QCoro::Task<std::optional<AiModel>> customModelFromRow(Json row, std::shared_ptr<CustomModelKeyStore> keys,
                                                       bool readSizes);

}  // namespace tl
