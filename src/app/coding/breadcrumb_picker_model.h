#pragma once
// The rows of the breadcrumb picker: the segment's directory level (or the project's roots) as a
// small tree whose folders unfold in place, with the highlighted row and the picker's keys. The
// overlay in QML draws the rows and the barrier; every rule about rows and keys lives here.
#include <QAbstractListModel>
#include <QHash>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

#include "services/coding_workspace/breadcrumb_model.h"
#include "services/coding_workspace/file_watcher_service.h"

namespace tl {

class BreadcrumbPickerModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString focusedPath READ focusedPath NOTIFY changed)
    Q_PROPERTY(int focusedRow READ focusedRow NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
public:
    enum Role { PathRole = Qt::UserRole + 1, NameRole, IsDirectoryRole, DepthRole, ExpandedRole, HighlightedRole, ChangeLetterRole, ChangeColorRole, DeletedRole, IconGlyphRole, IconColorRole };
    explicit BreadcrumbPickerModel(QObject *parent = nullptr);
    ~BreadcrumbPickerModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loaded() const { return _loaded; }
    int count() const { return int(_rows.size()); }
    QString focusedPath() const { return _focusedPath.value_or(QString()); }
    /// The highlighted row among the visible ones, or -1.
    int focusedRow() const;

    /// Lists the segment's level: the roots for a root segment ("rootFolder"), else the
    /// directory holding the segment. The change letters are taken from `changes` once.
    Q_INVOKABLE void load(const QString &segmentPath, const QString &segmentKind, const QStringList &roots);
    void load(const BreadcrumbSegment &segment, const QStringList &roots, const QList<FileChange> &changes);
    /// A tap on a visible row: highlight it and act on it.
    Q_INVOKABLE void tap(int row);
    /// One key press; returns whether the picker consumed it.
    Q_INVOKABLE bool key(int key, int modifiers);

Q_SIGNALS:
    void changed();
    void closeRequested();
    void navigateRequested(int step);
    void fileChosen(const QString &path);
    /// Scroll so that the visible row is in view.
    void ensureVisible(int row);

private:
    struct Node {
        BreadcrumbEntry entry;
        int depth = 0;
        bool expanded = false;
        bool loading = false;
        std::optional<std::vector<std::unique_ptr<Node>>> children;
    };
    std::vector<Node *> visible() const;
    Node *parentOf(const Node *node) const;
    void activate(Node *node);
    void expand(Node *node);
    void collapse(Node *node);
    void moveFocus(int step);
    void highlight(Node *node, int row);
    void rebuild();

    std::vector<std::unique_ptr<Node>> _nodes;
    std::vector<Node *> _rows;  // the visible rows as last published
    bool _loaded = false;
    std::optional<QString> _focusedPath;
    QHash<QString, FileChangeType> _changes;
};

}  // namespace tl
