/*
 * Formats each message and passes it to the sink installed by setSink, or prints it to stderr when
 * none is set. One mutex covers both setting the sink with its user value and every delivery, so
 * messages never interleave.
 */
#include <pelxamesh/support.h>

#include <stdarg.h>

namespace {

// Constant-initialised, so the log works from static constructors and
// destructors of other objects as well.
pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;
ZnLogFile::Sink logSink = nullptr;
void* logUser = nullptr;

}  // namespace

ZnLogFile::ZnLogFile() {}

ZnLogFile& ZnLogFile::theLogInstance()
{
    static ZnLogFile instance;
    return instance;
}

void ZnLogFile::tracef(int level, const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ZnString text;
    {
        va_list copy;
        va_copy(copy, args);
        char small[512];
        // The copy keeps args usable for a second pass when the text outgrows 512 bytes: 600
        // characters give n = 600 and a 601-byte block. A format error (n < 0) delivers an empty
        // message.
        int n = vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        if (n >= 0 && (size_t)n < sizeof small) {
            text += small;
        } else if (n > 0) {
            char* big = (char*)znmalloc((size_t)n + 1);
            vsnprintf(big, (size_t)n + 1, format, args);
            text += big;
            znfree(big);
        }
    }
    va_end(args);

    pthread_mutex_lock(&logMutex);
    if (logSink) {
        logSink(level, category ? category : "", text.getString(), logUser);
    } else {
        fprintf(stderr, "%s: %s\n", category ? category : "", text.getString());
    }
    pthread_mutex_unlock(&logMutex);
}

void ZnLogFile::setSink(Sink sink, void* user)
{
    pthread_mutex_lock(&logMutex);
    logSink = sink;
    logUser = user;
    pthread_mutex_unlock(&logMutex);
}
