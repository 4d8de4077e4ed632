#pragma once
// The find bar's side of find in files (CcFindBar.qml): the find controller's state as
// properties, its operations, and the replace run with its confirmation and toasts.
#include <QObject>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tl {

class CodingProjects;
class FindController;

/// Connects a workspace's find controller to the folders of `projects`' active project.
void wireFind(FindController &find, CodingProjects *projects);

/// Made by QML: it drives the find controller of its engine's coding workspace.
class FindBarModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    /// Changes only with `show`: each change focuses the Find field.
    Q_PROPERTY(int focusTick READ focusTick NOTIFY focusTickChanged)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString where READ where NOTIFY changed)
    Q_PROPERTY(QString replace READ replace NOTIFY changed)
    Q_PROPERTY(bool isRegex READ isRegex NOTIFY changed)
    Q_PROPERTY(bool caseSensitive READ caseSensitive NOTIFY changed)
    Q_PROPERTY(bool wholeWord READ wholeWord NOTIFY changed)
    Q_PROPERTY(bool showContext READ showContext NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QStringList queryHistory READ queryHistory NOTIFY changed)
    Q_PROPERTY(QStringList whereHistory READ whereHistory NOTIFY changed)
    Q_PROPERTY(QStringList replaceHistory READ replaceHistory NOTIFY changed)
public:
    explicit FindBarModel(QObject *parent = nullptr);
    void setController(FindController *controller);
    void classBegin() override;
    void componentComplete() override {}

    bool shown() const;
    int focusTick() const;
    QString query() const;
    QString where() const;
    QString replace() const;
    bool isRegex() const;
    bool caseSensitive() const;
    bool wholeWord() const;
    bool showContext() const;
    bool searching() const;
    QStringList queryHistory() const;
    QStringList whereHistory() const;
    QStringList replaceHistory() const;

    Q_INVOKABLE void setQuery(const QString &text);
    Q_INVOKABLE void setWhere(const QString &text);
    Q_INVOKABLE void setReplace(const QString &text);
    Q_INVOKABLE void toggleRegex();
    Q_INVOKABLE void toggleCaseSensitive();
    Q_INVOKABLE void toggleWholeWord();
    Q_INVOKABLE void toggleShowContext();
    Q_INVOKABLE void hide();
    Q_INVOKABLE void search();
    Q_INVOKABLE void cancel();
    /// Searches again, asks for confirmation (`confirmRequested`) and replaces.
    Q_INVOKABLE void replaceInFiles();
    /// The confirmation's answer: false for "Cancel" and for a press outside the dialog.
    Q_INVOKABLE void answerReplace(bool confirmed);
    /// The Where text with a placeholder appended: "lib, <current file>", or the placeholder alone.
    Q_INVOKABLE static QString withWherePlaceholder(const QString &where, const QString &placeholder);

    /// What the confirmation dialog shows.
    static QString confirmMessage(qint64 matches, qint64 files);
    static QString confirmDetail(const QString &query, const QString &replacement, bool limitHit, int dirtyFiles);

Q_SIGNALS:
    void changed();
    void focusTickChanged();
    void confirmRequested(const QString &message, const QString &detail);
    void replaceAnswered(bool confirmed);

private:
    QCoro::Task<void> runReplace();
    FindController *_ctl = nullptr;
    QMetaObject::Connection _connection;
    int _lastFocusTick = 0;
};

}  // namespace tl
