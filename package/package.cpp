/*
 * Makes the codec classes ready when the library loads, with a guard so that any later call does
 * nothing, and keeps one command-info table that Tcl_ParseInit empties after giving a short
 * argument list a default second word.
 */
#include <pelxamesh/codec.h>
#include <pelxamesh/package.h>

#include "codecs/byte_rle.h"
#include "codecs/rlez.h"

#include <atomic>

namespace {

std::atomic_flag initialised = ATOMIC_FLAG_INIT;

char helpWord[] = "help";
char* defaultArgv[2] = {nullptr, nullptr};

// Runs when the library is loaded, after the codecs' static initialiser
// (priority 1000) has made the registry records.
__attribute__((constructor(1001))) void loadHook()
{
    pelxapackage_pelxamesh_init();
}

}  // namespace

void pelxapackage_pelxamesh_init()
{
    // test_and_set returns the flag's earlier value, so only the first caller, whether the load
    // hook or an explicit call, runs the four initClass calls.
    if (initialised.test_and_set()) return;
    VoZipCodec::initClass();
    VoRLEZCodec::initClass();
    VoCodec::initClass();
    VoByteRLECodec::initClass();
}

int CmdInfo::compare(const CmdInfo& a, const CmdInfo& b)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.name);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b.name);
    while (*p && *p == *q) ++p, ++q;
    // Bytes compare as unsigned, and a name that is a prefix of the other sorts first: "ab"
    // against "abc" stops at 0 against 'c' and gives -1.
    return *p < *q ? -1 : *p > *q ? 1 : 0;
}

int CmdInfo::usage(void*, const char*)
{
    return 0;
}

int cmdError(void*, int, const char*)
{
    return 0;
}

void Tcl_VaSetResult(void*, const char*, ...) {}

void Tcl_VaAppendResult(void*, const char*, ...) {}

void Tcl_VaAppendElement(void*, const char*, ...) {}

ZnDArray<CmdInfo, 1>& getCmdInfo()
{
    static ZnDArray<CmdInfo, 1> table;  // released when the library is unloaded
    return table;
}

void Tcl_ParseInit(int& argc, char**& argv)
{
    // With fewer than two words, the caller's argc and argv, taken by reference, are pointed at
    // the two-entry static array: argv[0] kept (null when argv is null), then "help".
    if (argc < 2) {
        defaultArgv[0] = argv ? argv[0] : nullptr;
        defaultArgv[1] = helpWord;
        argv = defaultArgv;
        argc = 2;
    }
    getCmdInfo().truncate();
}
