#pragma once
// The names the browser bridge is known by: the program's D-Bus service,
// the native-messaging host, and the one extension each browser family may
// let talk to it.
#include <cstddef>

namespace pellago::bridge {

// CreateUrlTask(url, referer, cookie, requestData: s; method: i) -> i, the
// answer sent once the offer's dialog has closed: 0 confirmed or already
// downloading, 1 cancelled or suppressed.
inline constexpr char kServiceName[] = "org.pellago.Pellago";
inline constexpr char kObjectPath[] = "/org/pellago/Pellago";
inline constexpr char kInterface[] = "org.pellago.Pellago";
inline constexpr char kCreateUrlTask[] = "CreateUrlTask";

// The host's name in the browsers' manifests, and its program, installed
// beside `pellago`.
inline constexpr char kHostName[] = "org.pellago.browser_host";
inline constexpr char kHostProgram[] = "pellago-browser-host";
inline constexpr char kProgram[] = "pellago";

// The extension under browser/: Chromium derives this id from the public
// key in its manifest ("key"); Firefox takes the gecko id written there.
inline constexpr char kChromiumExtensionId[] = "iifkfffdhedcimocbhgiadbfhkahpiif";
inline constexpr char kGeckoExtensionId[] = "{1c7a9cf9-d5ce-4c2d-b830-472294716174}";

// A message from the browser larger than this is refused unread; the links
// of a long page fit many times over.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;

}  // namespace pellago::bridge
