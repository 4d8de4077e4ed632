#pragma once
// The view models of the workbench: the work environment deployment page (its stage, status
// header, progress, primary action, components, folder and log, all derived from the manager),
// the first-run offer of the deployment, and the developer toolkit page's LSP switch.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class WorkEnvironmentManager;
class AppRouter;

/// The deployment feature's line in the navigation bar: "部署中", "已就绪" or "未部署".
QString workEnvironmentSummary(const WorkEnvironmentManager &manager);
/// The line of `manager` as the navigation bar reads it; without a manager (or once it is gone)
/// nothing is deployed.
std::function<QString()> workEnvironmentSummaryOf(WorkEnvironmentManager *manager);

/// Reads the manager its settings context is handed (`workEnvironment`).
class WorkEnvironmentDeploymentPageModel : public SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString stage READ stage NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString tone READ tone NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)  // -1 while none
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool primaryEmphasised READ primaryEmphasised NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(bool detailsShown READ detailsShown NOTIFY changed)
    /// {heading, rows: [{key, label, state, trailing}]} per kind of component, changed in place.
    Q_PROPERTY(tl::RowListModelBase *groups READ groupModel CONSTANT)
    Q_PROPERTY(QString root READ root NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool deploying READ deploying NOTIFY changed)
    Q_PROPERTY(int logCount READ logCount NOTIFY changed)
    Q_PROPERTY(bool logShown READ logShown NOTIFY changed)
    Q_PROPERTY(QString logText READ logText NOTIFY changed)
public:
    explicit WorkEnvironmentDeploymentPageModel(QObject *parent = nullptr);
    explicit WorkEnvironmentDeploymentPageModel(SettingsContext *context, QObject *parent = nullptr);
    ~WorkEnvironmentDeploymentPageModel() override;

    QString stage() const;
    QString title() const;
    QString subtitle() const;
    QString icon() const;
    QString tone() const;  // "grey", "green", "amber", "red"
    double progress() const;
    QString progressText() const;
    QString primaryLabel() const;
    bool primaryEmphasised() const;
    bool primaryEnabled() const;
    bool detailsShown() const;
    QVariantList groups() const;
    RowListModelBase *groupModel() const { return _groups.get(); }
    QString root() const;
    bool copied() const { return _copied; }
    bool refreshing() const { return _refreshing; }
    bool deploying() const;
    int logCount() const;
    bool logShown() const;
    QString logText() const;

    /// After the first frame: a quiet inventory refresh unless a deployment runs.
    Q_INVOKABLE void opened();
    Q_INVOKABLE void primary();
    Q_INVOKABLE void toggleDetails();
    Q_INVOKABLE void toggleLog();
    Q_INVOKABLE void refresh(bool force);
    Q_INVOKABLE void openDirectory();
    Q_INVOKABLE void copyPath();
    /// "完成" and the back button: acknowledge (with notification), then back or "/".
    Q_INVOKABLE void leave();
    /// The answer of the deployment prompt the page asked for.
    Q_INVOKABLE void promptAnswered(bool install);

    /// The first line of an error: trimmed, cut at its first line break.
    static QString firstLine(const std::optional<QString> &error);
    /// "准备中" without a progress, else the whole percentage ("46%").
    static QString progressLabel(std::optional<double> progress);

Q_SIGNALS:
    void changed();
    /// The page should show the deployment prompt and answer through promptAnswered.
    void promptRequested();

private:
    void bind() override;
    QCoro::Task<void> _refresh(bool force);
    QCoro::Task<void> _deploy();
    QCoro::Task<void> _openDirectory();

    QPointer<WorkEnvironmentManager> _manager;
    std::unique_ptr<MapListModel> _groups;
    bool _refreshing = false;
    bool _starting = false;
    bool _copied = false;
    bool _left = false;
    std::optional<bool> _detailsChoice;
    std::optional<bool> _logChoice;
    std::optional<bool> _promptAnswer;
};

/// The main page's once-per-process offer of the deployment, as the QML singleton
/// "WorkEnvironmentOffer": the window's offer host shows the prompt when asked.
class WorkEnvironmentOffer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    /// Not default-constructible, so that QML takes the composition's offer through create().
    explicit WorkEnvironmentOffer(QObject *parent) : QObject(parent) {}
    /// The offer handed to the engine; an engine handed none makes its own, which offers nothing.
    static WorkEnvironmentOffer *create(QQmlEngine *engine, QJSEngine *);
    /// The manager whose deployment is offered (none: nothing is offered).
    void setManager(WorkEnvironmentManager *manager);

    /// Offers the deployment when it was never offered and the main page is current.
    QCoro::Task<void> promptOnce(AppRouter *router);
    Q_INVOKABLE void answer(bool install);

Q_SIGNALS:
    void offerRequested();
    void answered(bool install);

private:
    QPointer<WorkEnvironmentManager> _manager;
};

/// The developer toolkit page: the LSP switch and whether a language-server plugin is there.
class DevToolkitPageModel : public SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool lspEnabled READ lspEnabled WRITE setLspEnabled NOTIFY changed)
    Q_PROPERTY(bool showNotice READ showNotice NOTIFY changed)
public:
    using SettingsBoundModel::SettingsBoundModel;
    explicit DevToolkitPageModel(SettingsContext *context, QObject *parent = nullptr);
    bool lspEnabled() const;
    void setLspEnabled(bool enabled);
    bool showNotice() const;
    Q_INVOKABLE void leave();
    Q_INVOKABLE void openMarketplace();

Q_SIGNALS:
    void changed();

private:
    void bind() override;
};

}  // namespace tl
