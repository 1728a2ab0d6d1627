#pragma once
// The running instance's end of the hand-over socket.
#include <QLocalServer>
#include <QObject>

#include "shell/instance_message.h"

namespace pellago {

class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    // We hold the instance lock, so a socket file left at the path is a
    // dead instance's: it is replaced.
    bool Listen(const QString& socketPath);

signals:
    void showRequested();
    void handedOver(quint32 kind, const QString& text);

private:
    void OnNewConnection();

    QLocalServer m_server;
};

}  // namespace pellago
