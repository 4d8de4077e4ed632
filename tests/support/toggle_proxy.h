#pragma once
// A loopback TCP relay in front of a real server that tests can switch off and on: while off,
// every open connection is cut and new ones are closed at once, as a lost network would.
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace tl::test {

class ToggleProxy : public QObject {
    Q_OBJECT
public:
    ToggleProxy(QString targetHost, quint16 targetPort, QObject *parent = nullptr);
    /// "http://127.0.0.1:<port>".
    QString url() const;
    void setUp(bool up);
    bool isUp() const { return _up; }

private:
    void onConnection();
    QTcpServer _server;
    QString _host;
    quint16 _port;
    bool _up = true;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> _pairs;
};

}  // namespace tl::test
