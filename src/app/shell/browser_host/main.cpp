// The browsers' native-messaging host: reads one framed request on standard
// input, checks it, hands it to the running program over D-Bus (starting
// the program when none runs) and writes the framed answer. Standard output
// carries nothing but that answer.
#include <unistd.h>

#include <QCoreApplication>

#include "browser/bridge_names.h"
#include "browser/native_message.h"
#include "host_session.h"

int main(int argc, char** argv) {
    using namespace pellago;
    // Chromium passes the calling extension's origin, Firefox the manifest
    // path and the extension's id; both browsers already let only the
    // extension named in our manifests start the host.
    QCoreApplication app(argc, argv);

    Frame frame = ReadFrame(STDIN_FILENO, bridge::kMaxMessageBytes);
    std::string answer;
    switch (frame.m_status) {
    case FrameStatus::kEnd: return 0;  // the browser closed without asking
    case FrameStatus::kTooLarge: answer = ErrorJson("the message is too large"); break;
    case FrameStatus::kTruncated: answer = ErrorJson("the message is truncated"); break;
    case FrameStatus::kReadError: answer = ErrorJson("the message could not be read"); break;
    case FrameStatus::kComplete: {
        LinkRequest request;
        std::string error;
        answer = ParseLinkRequest(frame.m_strBody, request, error) ? ForwardToProgram(request) : ErrorJson(error);
        break;
    }
    }
    return WriteAll(STDOUT_FILENO, MakeFrame(answer)) ? 0 : 1;
}
