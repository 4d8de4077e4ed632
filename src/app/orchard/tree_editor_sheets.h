#pragma once
// The state of the tree detail page's two field editors: the basic info sheet (one field of the
// tree: its editor's value, Clear, saving) and the grafting sheet (kind, rootstock, scion).
// Each starts from the tree the page shows, writes the whole tree back through the repository,
// refreshes the tree's views and asks its sheet to close; after its sheet has closed it shows
// nothing more.
#include <QDate>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <optional>

#include "app/orchard/map_pages_location_editor.h"
#include "app/orchard/plant_page_rules.h"

namespace tl::orchard {

class TreeDetailModel;

class TreeBasicInfoSheetModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// A `TreeBasicField`.
    Q_PROPERTY(int field READ field NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool canClear READ canClear NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    /// The text editors' buffer (cultivar name, grafting, description, location name).
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    /// The chosen date as "2024-03-05", "" for none (dates cross to QML as text, so that no
    /// time zone shifts the day).
    Q_PROPERTY(QString dateText READ dateText NOTIFY changed)
    /// The nursery age as the field shows it; `setAgeText` parses what is typed.
    Q_PROPERTY(QString ageText READ ageText NOTIFY changed)
    /// "pot", "ground" or "".
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY changed)
    /// A stage's database text, or "" for automatic.
    Q_PROPERTY(QString stage READ stage WRITE setStage NOTIFY changed)
    /// [{value, label}] of the five stages.
    Q_PROPERTY(QVariantList stages READ stages CONSTANT)
    Q_PROPERTY(bool hasLocation READ hasLocation NOTIFY changed)
    /// The location field's editor (position, place search, map point, last location).
    Q_PROPERTY(tl::orchard::TreeLocationEditor *location READ location CONSTANT)
public:
    explicit TreeBasicInfoSheetModel(QObject *parent = nullptr);
    explicit TreeBasicInfoSheetModel(OrchardContext *context, QObject *parent = nullptr) : TreeBasicInfoSheetModel(parent) { setContext(context); }

    /// Loads the field of the page's tree; false when the page has no tree.
    Q_INVOKABLE bool open(QObject *detail, int field);
    bool open(const TreeEntity &tree, TreeBasicField field);
    /// The sheet went away: later outcomes are not shown.
    Q_INVOKABLE void markClosed() { _shown = false; }
    bool isShown() const { return _shown; }
    Q_INVOKABLE void save();
    Q_INVOKABLE void clear();
    /// The user typed: the text, and for the location the coordinates go (they belonged to
    /// the earlier name).
    Q_INVOKABLE void editText(const QString &text);
    /// Text the editor fills in itself; the field shows it (`textFilled`).
    void fillText(const QString &text);
    void setCoordinates(std::optional<double> lat, std::optional<double> lon);
    Q_INVOKABLE void setAgeText(const QString &text);
    /// A picked day, "yyyy-MM-dd".
    Q_INVOKABLE void setDateText(const QString &text) { setDate(QDate::fromString(text, Qt::ISODate)); }

    int field() const { return int(_field); }
    QString title() const { return QStringLiteral("编辑 ") + treeBasicFieldLabel(_field); }
    bool canClear() const { return _tree && basicInfoCanClear(_field, *_tree); }
    bool saving() const { return _saving; }
    QString text() const { return _values.text; }
    void setText(const QString &text);
    QDate date() const;
    void setDate(const QDate &date);
    QString dateText() const;
    QString ageText() const { return nurseryAgeText(_values.nurseryAge); }
    QString mode() const;
    void setMode(const QString &mode);
    QString stage() const;
    void setStage(const QString &stage);
    QVariantList stages() const;
    bool hasLocation() const { return _values.lat && _values.lon; }
    const BasicInfoValues &values() const { return _values; }
    TreeLocationEditor *location() const { return _location; }

Q_SIGNALS:
    void changed();
    /// The write succeeded: the sheet closes.
    void closeRequested();
    void textFilled();

private:
    TreeLocationEditor *_location;
    void write(TreeEntity tree, const QString &failurePrefix);

    std::optional<TreeEntity> _tree;
    TreeBasicField _field = TreeBasicField::cultivarName;
    BasicInfoValues _values;
    bool _saving = false;
    bool _shown = false;
};

class GraftingSheetModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// A `GraftingKind` (0 seedling … 3 unknown).
    Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY changed)
    /// [{value, emoji, label}] in chip order.
    Q_PROPERTY(QVariantList kinds READ kinds CONSTANT)
    Q_PROPERTY(QString rootstock READ rootstock WRITE setRootstock NOTIFY changed)
    Q_PROPERTY(QString scion READ scion WRITE setScion NOTIFY changed)
    /// The older free text of the stored record, "" for none.
    Q_PROPERTY(QString legacyText READ legacyText NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
public:
    explicit GraftingSheetModel(QObject *parent = nullptr);
    explicit GraftingSheetModel(OrchardContext *context, QObject *parent = nullptr) : GraftingSheetModel(parent) { setContext(context); }

    Q_INVOKABLE bool open(QObject *detail);
    void open(const TreeEntity &tree);
    Q_INVOKABLE void markClosed() { _shown = false; }
    Q_INVOKABLE void save();
    Q_INVOKABLE void clear();

    int kind() const { return int(_kind); }
    void setKind(int kind);
    QVariantList kinds() const;
    QString rootstock() const { return _rootstock; }
    void setRootstock(const QString &text);
    QString scion() const { return _scion; }
    void setScion(const QString &text);
    QString legacyText() const { return _legacy; }
    bool saving() const { return _saving; }

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    void write(TreeEntity tree);

    std::optional<TreeEntity> _tree;
    GraftingKind _kind = GraftingKind::unknown;
    QString _rootstock, _scion, _legacy;
    bool _saving = false;
    bool _shown = false;
};

}  // namespace tl::orchard
