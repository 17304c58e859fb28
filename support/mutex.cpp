/*
 * Wraps a pthread mutex whose type, recursive or normal, is fixed at construction.
 */
#include <pelxamesh/support.h>

ZnMutex::ZnMutex(bool recursive)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

ZnMutex::~ZnMutex()
{
    pthread_mutex_destroy(&mutex_);
}

void ZnMutex::lock()
{
    pthread_mutex_lock(&mutex_);
}

void ZnMutex::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

bool ZnMutex::tryLock()
{
    // False both when another thread holds the lock and on any other error.
    return pthread_mutex_trylock(&mutex_) == 0;
}
