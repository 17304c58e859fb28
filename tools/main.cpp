// The pelxamesh command-line tool: describes, checks, converts, extracts,
// summarises and draws slices of PelxaMesh files. It uses the library's
// public API only, so it runs against the installed shared library with its
// hidden symbols.
//
// Exit codes: 0 success, 1 a file that cannot be read, is invalid or cannot
// be written, 2 a usage error, 130 and 143 when SIGINT or SIGTERM ended it.
// Messages go to standard error and name the file. An output file is
// replaced only once it is complete: a failure or a signal leaves the old one.
//
// This file holds what every command shares: the arguments' frame, signals
// and the table of commands. Each command is a file of its own (info.cpp,
// check.cpp, ...) and opens its input through input.h alone.
#include <pelxamesh/pelxamesh.h>

#include "commands.h"
#include "common.h"
#include "output.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <iterator>
#include <string>

namespace {

using tool::complain;
using tool::kBadFile;
using tool::kUsage;

// The commands in the order the help and the messages list them.
struct Command {
    const char* name;
    tool::Run (*add)(CLI::App& command);
};

const Command kCommands[] = {
    {"info", tool::addInfo},       {"check", tool::addCheck}, {"convert", tool::addConvert},
    {"extract", tool::addExtract}, {"stats", tool::addStats}, {"slice", tool::addSlice}, {"index", tool::addIndex},
};

extern "C" void endOnSignal(int signal)
{
    if (const char* name = tool::pendingTemporary()) unlink(name);
    _exit(128 + signal);
}

void endOnSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Past the file size limit a write then fails with a message instead of
    // the process being killed.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv)
{
    endOnSignals();
    PelxaMesh::setErrorHandler(tool::passOnReport);

    CLI::App app{"Describes, checks, converts and takes apart PelxaMesh files.\n"
                 "'-' stands for standard input or output. Exit codes: 0 success, 1 a file\n"
                 "that cannot be read or is invalid, 2 a usage error.",
                 "pelxamesh"};
    app.set_version_flag("--version", "pelxamesh " PELXAMESH_VERSION_STRING);
    app.require_subcommand(1);
    // Taken before or after the command's own arguments.
    app.fallthrough();
    int threadCount = 0;
    app.add_option("--threads", threadCount, "Threads that pack and unpack arrays, 1 to 1024 (default: every core; "
                                             "1: none beside the main one)")
        ->check(CLI::Range(1, 1024));

    constexpr size_t count = std::size(kCommands);
    CLI::App* subcommands[count];
    tool::Run runs[count];
    std::string commands;
    for (size_t i = 0; i < count; ++i) {
        subcommands[i] = app.add_subcommand(kCommands[i].name);
        runs[i] = kCommands[i].add(*subcommands[i]);
        commands += (i ? ", " : "") + std::string(kCommands[i].name);
    }

    // The command named first, for the messages below.
    std::string command = argc > 1 ? argv[1] : "";
    bool known = false;
    for (const Command& c : kCommands) known = known || c.name == command;
    try {
        if (argc > 1 && !known && command[0] != '-')
            throw CLI::ParseError("unknown command '" + command + "' (commands: " + commands + ")", kUsage);
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::RequiredError& e) {
        if (argc < 2 || !known)
            complain("a command is required (%s)", commands.c_str());
        else
            complain("%s", e.what());
        fprintf(stderr, "Run 'pelxamesh %s--help' for more.\n", known ? (command + " ").c_str() : "");
        return kUsage;
    } catch (const CLI::ParseError& e) {
        complain("%s", e.what());
        fprintf(stderr, "Run 'pelxamesh %s--help' for more.\n", known ? (command + " ").c_str() : "");
        return kUsage;
    }

    PelxaMesh::setThreads(threadCount);

    try {
        for (size_t i = 0; i < count; ++i)
            if (subcommands[i]->parsed()) return runs[i]();
    } catch (const std::exception& e) {
        complain("%s", e.what());
        return kBadFile;
    }
    return kUsage;
}
