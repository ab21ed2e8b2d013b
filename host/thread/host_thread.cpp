// host_thread.cpp - threads with a stack of a given size, through the thread attributes.
#include "thread/host_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace host {

namespace {

// Runs a caller's function on a pthread with a stack of the size the caller picks. launch moves
// the function to the heap and hands it to run_body, which owns it from then on; running_ records
// that id_ names a thread still to be joined or detached. Misuse of that state aborts with a
// message, while a failed start is returned to the caller.
[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "metronome: %s: %s\n", what, std::strerror(error));
    std::abort();
}

void* run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

bool HostThread::launch(size_t stack_bytes, std::function<void()> body) {
    if (running_) {
        fail("started a thread twice", EINVAL);
    }
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    if (e == 0) {
        e = pthread_attr_setstacksize(&attr, stack_bytes);
        if (e == 0) {
            auto* arg = new std::function<void()>(std::move(body));
            e = pthread_create(&id_, &attr, run_body, arg);
            if (e != 0) {
                // No thread took the body over, so it is still owned here; after a successful
                // pthread_create only run_body may free it.
                delete arg;
            }
        }
        pthread_attr_destroy(&attr);
    }
    if (e != 0) {
        // pthread calls return their error and need not set errno, so it is stored here, after the
        // cleanup, where fail_to_start reads it.
        errno = e;
        return false;
    }
    running_ = true;
    return true;
}

void HostThread::fail_to_start() {
    fail("cannot make a thread", errno);
}

HostThread& HostThread::operator=(HostThread&& other) noexcept {
    if (this != &other) {
        if (running_) {
            fail("a running thread was replaced", EINVAL);
        }
        id_ = other.id_;
        running_ = other.running_;
        other.running_ = false;
    }
    return *this;
}

HostThread::~HostThread() {
    if (running_) {
        fail("a running thread was dropped", EINVAL);
    }
}

void HostThread::join() {
    if (!running_) {
        fail("joined a thread that does not run", EINVAL);
    }
    if (int e = pthread_join(id_, nullptr); e != 0) {
        fail("cannot join a thread", e);
    }
    running_ = false;
}

void HostThread::detach() {
    if (!running_) {
        fail("detached a thread that does not run", EINVAL);
    }
    pthread_detach(id_);
    running_ = false;
}

}  // namespace host
