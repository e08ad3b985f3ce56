/* LD_PRELOAD shim: pthread_create fails with EAGAIN, as at a thread limit,
 * for the first $NO_THREADS_FAILURES calls (all when it is unset), then
 * goes to the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int g_failed;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const char* limit = getenv("NO_THREADS_FAILURES");
    if (!limit || atomic_fetch_add(&g_failed, 1) < atoi(limit)) return EAGAIN;
    CreateFunction real = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    return real ? real(thread, attr, start, arg) : EAGAIN;
}
