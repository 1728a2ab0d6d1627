#include "model/dht_bootstrap.h"

#include "model/application_option.h"
#include "model/file_util.h"

namespace pellago {

void DhtBootstrap::OnTimer(EngineInterface& engine, const ApplicationOption& option, TaskFileWriter& writer) {
    if (!engine.DhtIsRunning()) {
        engine.DhtSetPort(option.m_nDhtPort);
        engine.DhtSetState(ReadWholeFile(m_pathFile).value_or(std::string()));
    }
    std::string state = engine.DhtGetState();
    if (state.empty() || state == m_strLastWritten) return;
    m_strLastWritten = state;
    writer.Post(TaskFileJob{m_pathFile, std::move(state), false, FileAccess::kShared, {}});
}

}  // namespace pellago
