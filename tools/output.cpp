/*
 * Keeps the temporary name of the latest output opened in a process-wide atomic: the Output
 * constructor stores it once the file opens, commit() and the destructor clear it, and
 * pendingTemporary() reads it for the signal handler. finishOutput checks a stream that is not an
 * Output, such as standard output.
 */
#include "output.h"

#include "common.h"

#include <errno.h>
#include <string.h>

#include <atomic>

namespace tool {

namespace {

std::atomic<const char*> temporary{nullptr};

}  // namespace

Output::Output(const std::string& path) : name_(path == "-" ? "standard output" : path)
{
    fp_ = file_.open(path.c_str());
    if (fp_) temporary.store(file_.temporaryName());
    else if (const char* folder = file_.failedFolder())
        complain("%s: cannot create a temporary file in %s: %s", name_.c_str(), folder, strerror(errno));
    else complain("%s: cannot create: %s", name_.c_str(), strerror(errno));
}

// Abandon runs on every path; the name is cleared only after it.
Output::~Output()
{
    file_.abandon();
    temporary.store(nullptr);
}

bool Output::commit()
{
    bool ok = file_.commit();
    if (!ok) complain("%s: write failed: %s", name(), strerror(errno));
    temporary.store(nullptr);
    return ok;
}

const char* pendingTemporary()
{
    return temporary.load();
}

bool finishOutput(FILE* fp, const char* name)
{
    if (fflush(fp) != 0 || ferror(fp)) {
        complain("%s: write failed: %s", name, strerror(errno));
        return false;
    }
    return true;
}

}  // namespace tool
