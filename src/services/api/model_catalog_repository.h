#pragma once
// The models a user can choose: the operator's built-in catalogue (`cc_ai_models`) followed by
// the user's own custom models (`cc_user_custom_models`). Built-in models are always called
// through the backend's model proxy, which holds their provider keys, so the client never
// reads those keys. A custom model's key lives in this device's secure storage, filed by the
// model's row and the endpoint's role; the shared row holds no key and no device's entry.
#include <QString>
#include <QStringList>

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

    /// Inserts the row without keys, then keeps each child's key on this device (the row is
    /// removed again when that fails). StateError "Not authenticated" when nobody is signed in
    /// (nothing is written then).
    QCoro::Task<AiModel> create(std::map<QString, AiSubModel> children, QString displayName, CompositeMode mode);
    /// `rowId` is the model id without "custom:". This device's keys become the given ones (a
    /// child given without a key keeps this device's key; a removed child's key goes); other
    /// devices keep theirs.
    QCoro::Task<AiModel> update(QString rowId, std::map<QString, AiSubModel> children, QString displayName,
                                CompositeMode mode);
    /// Deletes the row and this device's keys of it.
    QCoro::Task<void> remove(QString rowId);

private:
    /// The children as the shared row stores them: no key; `carried` maps a role to the old
    /// entry name another device still reads.
    static Json sharedChildren(const std::map<QString, AiSubModel> &children, const Json &carried);
    QCoro::Task<std::map<QString, std::optional<QString>>> deviceKeys(QString rowId, QStringList roles);
    /// Stores each key on this device (none: removes the entry).
    QCoro::Task<void> writeDeviceKeys(QString rowId, std::map<QString, std::optional<QString>> keys);

    BackendClient *_client;
    std::shared_ptr<CustomModelKeyStore> _keys;
    UserIdGetter _userId;
};

/// A custom model's row as a model; each child's key is this device's (empty when this device
/// has none). A row written before keys were kept per device may name the writing device's
/// entry ("api_key_ref"), or, older still, carry "api_key" itself.
QCoro::Task<std::optional<AiModel>> customModelFromRow(Json row, std::shared_ptr<CustomModelKeyStore> keys,
                                                       bool readSizes);

}  // namespace tl
