// The tool's commands, one file each, listed in the table of main.cpp.
#ifndef PELXAMESH_TOOLS_COMMANDS_H
#define PELXAMESH_TOOLS_COMMANDS_H

#include <functional>

namespace CLI {
class App;
}

namespace tool {

// What runs a command once the arguments are parsed: the exit code.
using Run = std::function<int()>;

// Each gives the command's subcommand its description and options, and
// returns what runs it (which holds the options' values).
Run addInfo(CLI::App& command);
Run addCheck(CLI::App& command);
Run addConvert(CLI::App& command);
Run addExtract(CLI::App& command);
Run addStats(CLI::App& command);
Run addSlice(CLI::App& command);
Run addIndex(CLI::App& command);

}  // namespace tool

#endif
