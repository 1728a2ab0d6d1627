#include "model/dht_bootstrap.h"

#include "model/application_option.h"
#include "model/file_util.h"

namespace pellago {

void DhtBootstrap::OnTimer(EngineInterface& engine, const ApplicationOption& option, TaskFileWriter& writer) {
    bool running = engine.DhtIsRunning() != 0;
    if (!option.m_bEnableDht) {
        if (running) {
            engine.DhtStop();
            WriteIfChanged(engine, writer);
        }
        return;
    }
    if (!running) {
        // Comes every second while the port cannot be had: the file is
        // read at the first one only.
        if (!m_bFileRead) {
            m_strFed = ReadWholeFile(m_pathFile).value_or(std::string());
            m_bFileRead = true;
        }
        // The table and the routers before the start, which reads them.
        engine.DhtSetState(m_strFed);
        engine.DhtSetRouters(option.m_strDhtNodes);
        engine.DhtSetPort(option.m_nDhtPort);
    }
    WriteIfChanged(engine, writer);
}

void DhtBootstrap::SaveAtExit(EngineInterface& engine, TaskFileWriter& writer) {
    if (engine.DhtIsRunning()) engine.DhtStop();
    WriteIfChanged(engine, writer);
}

void DhtBootstrap::WriteIfChanged(EngineInterface& engine, TaskFileWriter& writer) {
    std::string state = engine.DhtGetState();
    if (state.empty() || state == m_strLastWritten) return;
    m_strLastWritten = state;
    m_strFed = state;  // what the file holds from now on
    writer.Post(TaskFileJob{m_pathFile, std::move(state), false, FileAccess::kShared, {}});
}

}  // namespace pellago
