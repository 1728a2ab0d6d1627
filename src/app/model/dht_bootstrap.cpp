#include "model/dht_bootstrap.h"

#include "model/application_option.h"
#include "model/file_util.h"

namespace pellago {

void DhtBootstrap::OnTimer(EngineInterface& engine, const ApplicationOption& option, TaskFileWriter& writer) {
    if (!engine.DhtIsRunning()) {
        // The engine answers "not running" for as long as it has no DHT, so
        // this comes every second: the file is read at the first one only.
        if (!m_bFileRead) {
            m_strFed = ReadWholeFile(m_pathFile).value_or(std::string());
            m_bFileRead = true;
        }
        engine.DhtSetPort(option.m_nDhtPort);
        engine.DhtSetState(m_strFed);
    }
    std::string state = engine.DhtGetState();
    if (state.empty() || state == m_strLastWritten) return;
    m_strLastWritten = state;
    m_strFed = state;  // what the file holds from now on
    writer.Post(TaskFileJob{m_pathFile, std::move(state), false, FileAccess::kShared, {}});
}

}  // namespace pellago
