#pragma once
// SIGTERM, SIGINT and SIGHUP as a Qt signal on the main thread, so that a
// session logout or `kill` runs the same shutdown as the Exit command.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace pellago {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // One per process; installs the handlers.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

}  // namespace pellago
