#pragma once
// Switches the computer off through logind
// (org.freedesktop.login1.Manager.PowerOff on the system bus).
#include <QObject>
#include <functional>

namespace pellago {

// Asks only when logind's CanPowerOff answers "yes" (the user may power the
// machine off without being asked for a password), and never interactively:
// nobody is at the machine to answer. `done` learns whether logind accepted.
void ShutdownComputer(QObject* context, std::function<void(bool bAccepted)> done = {});

}  // namespace pellago
