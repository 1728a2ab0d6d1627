/*
 * Receives hand-overs from later instances. Each accepted connection gets its own buffer, which
 * gathers bytes, decodes whole frames and emits showRequested or handedOver for each one. The
 * connection is closed once the sender half-closes, which ends the sender's final wait.
 */
#include "shell/instance_server.h"

#include <QLocalSocket>
#include <QPointer>

namespace pellago {

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    // UserAccessOption limits the socket to the current user.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &InstanceServer::OnNewConnection);
}

bool InstanceServer::Listen(const QString& socketPath) {
    if (socketPath.isEmpty()) return false;
    QLocalServer::removeServer(socketPath);
    return m_server.listen(socketPath);
}

void InstanceServer::OnNewConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            std::vector<InstanceMessage> messages;
            bool ok = DecodeInstanceMessages(*buffer, messages);
            // A slot connected to the signals below may destroy the socket; the guard becomes null
            // then, so the socket is not touched afterwards.
            QPointer<QLocalSocket> alive(socket);
            for (const InstanceMessage& message : messages) {
                if (message.m_nKind == InstanceMessage::kShow) emit showRequested();
                else emit handedOver(message.m_nKind, message.m_strText);
            }
            // Garbage, or more than one hand-over's worth: the sender is cut off.
            if (alive && (!ok || buffer->size() > static_cast<qsizetype>(InstanceMessage::kMaxTextBytes) + 8))
                alive->disconnectFromServer();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Closing our end when the sender half-closes ends its wait, and the disconnected signal
        // then schedules the socket's deletion.
        connect(socket, &QLocalSocket::readChannelFinished, socket, [socket] { socket->disconnectFromServer(); });
    }
}

}  // namespace pellago
