#pragma once
// The view models of the tree page's care profile and history: the species profile card (the
// resolved profile's rows with their sources, the generation's pending and failed states, and
// the share button of the user's unshared records), the profile field editor sheet (one field,
// saved for the tree alone or into the user's cultivar or species record, optionally shared),
// the repot and prune timelines, and the danger zone that deletes the tree.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>
#include <optional>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "app/orchard/profile_cards_rules.h"
#include "services/orchard/species_profile_model.h"
#include "services/orchard/species_profile_state.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

class TreeDetailModel;

class SpeciesProfileCardModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// The page's `TreeDetailModel`; the card follows its tree.
    Q_PROPERTY(QObject *detail READ detail WRITE setDetail NOTIFY changed)
    /// "loading" (the placeholder bars), "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    /// [{key, emoji, label, text, stars, starValue, full, half, empty, multiLine, badge}], with
    /// `stars` true for a star row that has a value and `badge` {icon, label, color, fill, tooltip};
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *rows READ rowModel CONSTANT)
    /// The user has an unshared cultivar or species record for the tree.
    Q_PROPERTY(bool shareVisible READ shareVisible NOTIFY changed)
public:
    explicit SpeciesProfileCardModel(QObject *parent = nullptr);
    explicit SpeciesProfileCardModel(OrchardContext *context, QObject *parent = nullptr) : SpeciesProfileCardModel(parent) { setContext(context); }

    QObject *detail() const { return _detail; }
    void setDetail(QObject *detail);
    /// Follows this tree instead of a page's.
    void setTree(const TreeEntity &tree);

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QString title() const { return _title; }
    bool pending() const { return _pending; }
    bool failed() const { return _failed; }
    QVariantList rows() const { return _rows->toList(); }
    MapListModel *rowModel() const { return _rows.get(); }
    bool shareVisible() const { return _shareCultivarId || _shareSpeciesId; }

    const std::optional<TreeEntity> &tree() const { return _tree; }
    /// The profile the rows show (the last one while a new one loads).
    const std::optional<ResolvedSpeciesProfile> &profile() const { return _shown; }

    /// Shares the unshared records, the cultivar's first; toasts the outcome.
    Q_INVOKABLE void share();
    /// The page was pulled down while generation had given up: asks again.
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    /// Follows the tick of the signed-in orchard's generations (none signed out).
    void followGenerations();
    void readShareState(class OrchardViews &views);

    Recompute _recompute;
    QPointer<QObject> _detail;
    std::optional<TreeEntity> _tree;
    std::optional<ResolvedSpeciesProfile> _shown;
    bool _afterGeneration = false;
    QPointer<ProfileGenerationRegistry> _generations;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    QString _title = QStringLiteral("栽培常识");
    bool _pending = false;
    bool _failed = false;
    std::unique_ptr<MapListModel> _rows;
    std::optional<QString> _shareCultivarId;  // record ids of the unshared records
    std::optional<QString> _shareSpeciesId;
    QMetaObject::Connection _dbConnection;
};

class ProfileFieldEditorModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString emoji READ emoji NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    /// {icon, label, color, fill, tooltip}, empty when the profile has no entry for the key.
    Q_PROPERTY(QVariantMap badge READ badge NOTIFY changed)
    /// "sun", "stars", "tips" or "thresholds".
    Q_PROPERTY(QString editor READ editor NOTIFY changed)
    Q_PROPERTY(QString sunMinText READ sunMinText NOTIFY changed)
    Q_PROPERTY(QString sunMaxText READ sunMaxText NOTIFY changed)
    Q_PROPERTY(double stars READ stars WRITE setStars NOTIFY changed)
    Q_PROPERTY(QString tips READ tips WRITE setTips NOTIFY changed)
    Q_PROPERTY(QStringList thresholds READ thresholds NOTIFY changed)
    /// An `EditScope`.
    Q_PROPERTY(int scope READ scope WRITE setScope NOTIFY changed)
    /// [{scope, title, subtitle}] of the scopes offered, in order.
    Q_PROPERTY(QVariantList scopes READ scopes NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
public:
    explicit ProfileFieldEditorModel(QObject *parent = nullptr);
    explicit ProfileFieldEditorModel(OrchardContext *context, QObject *parent = nullptr) : ProfileFieldEditorModel(parent) { setContext(context); }

    /// Opens on the card's tree and profile for a `ProfileFieldKey`; false without them.
    Q_INVOKABLE bool open(QObject *card, int key);
    void open(const TreeEntity &tree, const ResolvedSpeciesProfile &profile, ProfileFieldKey key);
    Q_INVOKABLE void markClosed() { _shown = false; }
    /// A half-hour step of the lower (or upper) sunlight bound, down for a negative direction.
    Q_INVOKABLE void stepSun(bool upper, int direction);
    Q_INVOKABLE void setThreshold(int index, const QString &text);
    Q_INVOKABLE void save(bool share);

    QString emoji() const { return profileKeyEmoji(_edit.key); }
    QString title() const { return profileEditorTitle(_edit.key); }
    QVariantMap badge() const;
    QString editor() const;
    QString sunMinText() const;
    QString sunMaxText() const;
    double stars() const { return _edit.stars; }
    void setStars(double value);
    QString tips() const { return _edit.tips; }
    void setTips(const QString &text);
    QStringList thresholds() const { return _edit.thresholds; }
    int scope() const { return int(_scope); }
    void setScope(int scope);
    QVariantList scopes() const;
    bool saving() const { return _saving; }
    const ProfileEdit &edit() const { return _edit; }

Q_SIGNALS:
    void changed();
    /// The save went through: the sheet closes.
    void closeRequested();

private:
    std::optional<TreeEntity> _tree;
    std::optional<ResolvedSpeciesProfile> _profile;
    ProfileEdit _edit;
    EditScope _scope = EditScope::thisTree;
    bool _saving = false;
    bool _shown = false;
};

class CareTimelineModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// "loading", "error" or "ready", of all the tree's care logs.
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// [{id, date, title, subtitle, badgeText, badgeColor}], newest first, changed in place.
    Q_PROPERTY(tl::RowListModelBase *repotRows READ repotModel CONSTANT)
    Q_PROPERTY(tl::RowListModelBase *pruneRows READ pruneModel CONSTANT)
public:
    explicit CareTimelineModel(QObject *parent = nullptr);
    explicit CareTimelineModel(OrchardContext *context, QObject *parent = nullptr) : CareTimelineModel(parent) { setContext(context); }

    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList repotRows() const { return _repot->toList(); }
    QVariantList pruneRows() const { return _prune->toList(); }
    MapListModel *repotModel() const { return _repot.get(); }
    MapListModel *pruneModel() const { return _prune.get(); }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();

    Recompute _recompute;
    QString _treeId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _repot;
    std::unique_ptr<MapListModel> _prune;
};

class DeleteTreeModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *detail READ detail WRITE setDetail NOTIFY changed)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY changed)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
public:
    explicit DeleteTreeModel(QObject *parent = nullptr);
    explicit DeleteTreeModel(OrchardContext *context, QObject *parent = nullptr) : DeleteTreeModel(parent) { setContext(context); }

    QObject *detail() const { return _detail; }
    void setDetail(QObject *detail);
    void setTree(const TreeEntity &tree) { _tree = tree; Q_EMIT changed(); }
    /// The tree's display title.
    QString title() const;
    QString confirmText() const { return deleteTreeConfirmText(title()); }
    QString note() const { return deleteTreeNote(); }
    bool deleting() const { return _deleting; }

    /// The confirmed delete: the tree first, then (only when that succeeded) its photos.
    Q_INVOKABLE void remove();
    /// The section left the screen (page left, edit mode off): the running delete shows nothing more.
    Q_INVOKABLE void markGone() { _gone = true; }

Q_SIGNALS:
    void changed();
    /// The tree is gone ("已删除「…」" is on the window's overlay): the page goes back.
    void deleted(const QString &message);
    /// "删除失败: …", also shown on the overlay; the button works again.
    void failed(const QString &message);

private:
    QPointer<QObject> _detail;
    std::optional<TreeEntity> _tree;
    bool _deleting = false;
    bool _gone = false;
};

}  // namespace tl::orchard
