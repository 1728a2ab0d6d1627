#include "shell/link_offer_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>
#include <string_view>

#include "browser/bridge_names.h"
#include "text/text.h"

namespace pellago {

static_assert(std::string_view("org.pellago.Pellago") == bridge::kInterface, "the class info names the interface");

namespace {

std::u16string U16(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace

LinkOfferService::LinkOfferService(Handler fnHandle, QObject* parent) : QObject(parent), m_fnHandle(std::move(fnHandle)) {}

bool LinkOfferService::Register() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(QLatin1String(bridge::kObjectPath), this, QDBusConnection::ExportScriptableSlots))
        return false;
    return bus.registerService(QLatin1String(bridge::kServiceName));
}

int LinkOfferService::CreateUrlTask(const QString& url, const QString& referer, const QString& cookie,
                                    const QString& requestData, int method) {
    // Any program of the session may call: a text no page could hand over
    // is refused before a dialog would have to show it.
    const qsizetype total = url.size() + referer.size() + cookie.size() + requestData.size();
    if (total > static_cast<qsizetype>(bridge::kMaxMessageBytes)) {
        sendErrorReply(QDBusError::InvalidArgs, u"The request is too large."_qs);
        return 1;
    }
    UrlTaskCreateParameter request;
    request.m_strUrl = U16(url);
    request.m_strReferer = U16(referer);
    request.m_strCookie = U16(cookie);
    request.m_strPostData = quarvel::Utf16ToUtf8PerUnit(U16(requestData));
    request.m_nMethod = method;

    setDelayedReply(true);
    // The dialog runs from the event loop, not inside the bus's dispatch.
    QTimer::singleShot(0, this, [this, request, call = message(), bus = connection()] {
        int result = m_fnHandle(request);
        bus.send(call.createReply(result));
    });
    return 0;
}

}  // namespace pellago
