#pragma once
// The program's D-Bus session service for browsers (through the native-
// messaging host) and scripts: CreateUrlTask with the five arguments of the
// browser's request. The answer goes out once the offer's dialog has closed;
// meanwhile the window and the bus keep running.
#include <QDBusContext>
#include <QObject>
#include <functional>

#include "model/url_task.h"

namespace pellago {

class LinkOfferService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.pellago.Pellago")
public:
    // Handles one offer, dialog and all, and gives the answer (0 or 1).
    using Handler = std::function<int(const UrlTaskCreateParameter&)>;

    explicit LinkOfferService(Handler fnHandle, QObject* parent = nullptr);
    // Exports the object and takes the service name on the session bus;
    // false without a bus or when the name is taken.
    bool Register();

public slots:
    // The request data goes on as UTF-8 one UTF-16 code unit at a time, as
    // the request bodies of the tasks are stored.
    Q_SCRIPTABLE int CreateUrlTask(const QString& url, const QString& referer, const QString& cookie,
                                   const QString& requestData, int method);

private:
    Handler m_fnHandle;
};

}  // namespace pellago
