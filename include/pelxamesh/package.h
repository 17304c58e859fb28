// The library as a loadable package: its initialisation, a command-info
// table and scripting stubs for hosts that expect them, and the build tag.
#ifndef PELXAMESH_PACKAGE_H
#define PELXAMESH_PACKAGE_H

#include <pelxamesh/darray.h>
#include <pelxamesh/export.h>

extern "C" {
// Registers the codec classes; does its work on the first call in a process
// only. The library calls it itself when it is loaded.
PELXAMESH_API void pelxapackage_pelxamesh_init();
// The build record stamped into the library after linking:
// "|vendor|...|product|...|...|size|<bytes>|sha1|<40 hex digits>", 17 keys.
PELXAMESH_API const char* taglibGetVersion();
}

// A command's name and a text kept beside it. Holds the pointers, never
// copies of the strings, and owns nothing.
class PELXAMESH_API CmdInfo {
public:
    // Both pointers null.
    CmdInfo() : name(nullptr), text(nullptr) {}
    // Stores both pointers.
    CmdInfo(const char* commandName, const char* commandText) : name(commandName), text(commandText) {}
    CmdInfo(const CmdInfo& other) = default;
    // Copies both pointers.
    CmdInfo& operator=(const CmdInfo& other) = default;

    // Compares the names byte by byte as unsigned characters: -1, 0 or 1.
    static int compare(const CmdInfo& a, const CmdInfo& b);
    // Does nothing; returns 0.
    static int usage(void* interp, const char* text);

    const char* name;
    const char* text;
};

// Does nothing; returns 0.
PELXAMESH_API int cmdError(void* interp, int code, const char* text);
// Do nothing: the library holds no interpreter.
PELXAMESH_API void Tcl_VaSetResult(void* interp, const char* format, ...);
PELXAMESH_API void Tcl_VaAppendResult(void* interp, const char* format, ...);
PELXAMESH_API void Tcl_VaAppendElement(void* interp, const char* format, ...);
// The process-wide command-info table, empty on first use, released at unload.
PELXAMESH_API ZnDArray<CmdInfo, 1>& getCmdInfo();
// With fewer than 2 arguments, points argv at a process-wide vector of the
// old first argument and "help" and sets argc to 2; always empties the
// command-info table (its storage stays).
PELXAMESH_API void Tcl_ParseInit(int& argc, char**& argv);

#endif
