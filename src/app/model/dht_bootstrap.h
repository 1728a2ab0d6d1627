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

    // Once a second from the main timer: starts the DHT (with the saved
    // table, the routers of the options and the DHT port) while it is on in
    // the options and not running; stops it when it was turned off.
    void OnTimer(EngineInterface& engine, const ApplicationOption& option, TaskFileWriter& writer);
    // At exit, before the engine goes: stops the DHT, which saves its table,
    // and hands the table to the writer.
    void SaveAtExit(EngineInterface& engine, TaskFileWriter& writer);

private:
    void WriteIfChanged(EngineInterface& engine, TaskFileWriter& writer);

    std::filesystem::path m_pathFile;
    std::string m_strLastWritten;  // in this run
    std::string m_strFed;  // the file's content: read once, then what was written
    bool m_bFileRead = false;
};

}  // namespace pellago
