#pragma once
// Subsystems the task list starts and stops but that live elsewhere (the
// streaming server of the media player, the report thread) or not at all
// on Linux (the firewall). Each does nothing until its subsystem exists.
namespace pellago {

class TaskStreamRegistry;

class ApplicationServices {
public:
    virtual ~ApplicationServices() = default;

    // Linux desktops have no per-application firewall list to join.
    virtual void AuthorizeInFirewall() {}
    virtual void StartStreamingServer() {}
    virtual void StartReportThread() {}
    // Returns after the queued reports are sent.
    virtual void StopReportThread() {}
    virtual TaskStreamRegistry* StreamRegistry() { return nullptr; }
};

}  // namespace pellago
