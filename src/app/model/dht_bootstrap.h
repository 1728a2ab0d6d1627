#pragma once
// Keeps the DHT bootstrap file: feeds it to a DHT that is not running and
// writes the DHT's routing-table text back when it changes.
#include <filesystem>
#include <string>

#include "model/engine_interface.h"
#include "model/task_file_writer.h"

namespace pellago {

struct ApplicationOption;

class DhtBootstrap {
public:
    explicit DhtBootstrap(std::filesystem::path bootstrapFile) : m_pathFile(std::move(bootstrapFile)) {}

    // Once a second from the main timer.
    void OnTimer(EngineInterface& engine, const ApplicationOption& option, TaskFileWriter& writer);

private:
    std::filesystem::path m_pathFile;
    std::string m_strLastWritten;  // in this run
    std::string m_strFed;  // the file's content: read once, then what was written
    bool m_bFileRead = false;
};

}  // namespace pellago
