#pragma once
// One request from the browser, taken to the running program over D-Bus.
#include <string>

#include "browser/native_message.h"

namespace pellago {

// Starts `pellago /autorun` from the host's own folder when no instance
// owns the service, waits for it to appear, calls CreateUrlTask and waits
// for the answer as long as the user keeps the dialog open. Returns the
// JSON answer for the browser.
std::string ForwardToProgram(const LinkRequest& request);

}  // namespace pellago
