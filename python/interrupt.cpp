// Ctrl-C during a long read, load or write. The library's progress handler
// is called every few MiB while the operation runs without the GIL, and its
// stop check while a read waits on a server; on the thread that handles
// Python's signals each takes the GIL and lets Python run its signal
// handlers. When one raises (KeyboardInterrupt), the library is asked to
// stop, which then fails cleanly (nothing leaks, a file being written is left
// as it was), and the exception is raised in place of the library's
// cancellation message.
#include "binding.h"

#include <pythread.h>

namespace pelxapy {
namespace {

unsigned long signalThread = 0;
// The exception a signal handler raised during the operation of the signal
// thread, kept until that operation has returned. Touched only there.
PyObject* pendingType = nullptr;
PyObject* pendingValue = nullptr;
PyObject* pendingTrace = nullptr;
// True when the operation of the calling thread is to stop: a signal handler
// raised, now or earlier during the operation.
bool stopNow()
{
    if (PyThread_get_thread_ident() != signalThread || !Py_IsInitialized()) return false;
    py::gil_scoped_acquire gil;
    if (pendingType) return true;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&pendingType, &pendingValue, &pendingTrace);
    return true;
}

bool checkSignals(int64_t, int64_t, void*)
{
    return !stopNow();
}

bool stopWaiting(void*)
{
    return stopNow();
}

}  // namespace

void defineInterrupts()
{
    signalThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    PelxaMesh::setProgressHandler(checkSignals, nullptr);
    PelxaMeshSource::setStopCheck(stopWaiting, nullptr);
}

void keepInterrupt(py::error_already_set& e)
{
    if (PyThread_get_thread_ident() != signalThread || pendingType) return;
    e.restore();
    PyErr_Fetch(&pendingType, &pendingValue, &pendingTrace);
}

void raiseIfInterrupted()
{
    if (!pendingType) return;
    PyErr_Restore(pendingType, pendingValue, pendingTrace);
    pendingType = pendingValue = pendingTrace = nullptr;
    throw py::error_already_set();
}

}  // namespace pelxapy
