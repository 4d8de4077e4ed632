#pragma once
// The view model of the remote-control settings page: this device's two switches, live.
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tl {

class RemoteSettingsPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool allowRemoteControl READ allowRemoteControl WRITE setAllowRemoteControl NOTIFY changed)
    Q_PROPERTY(bool allowOutgoingRemoteControl READ allowOutgoingRemoteControl WRITE setAllowOutgoingRemoteControl NOTIFY changed)
public:
    explicit RemoteSettingsPageModel(QObject *parent = nullptr);
    bool allowRemoteControl() const;
    void setAllowRemoteControl(bool value);
    bool allowOutgoingRemoteControl() const;
    void setAllowOutgoingRemoteControl(bool value);

Q_SIGNALS:
    void changed();
};

}  // namespace tl
