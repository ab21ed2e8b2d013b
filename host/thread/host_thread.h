// host_thread.h - the host's threads, each on a stack of a size chosen for what it runs.
//
// std::thread gives every thread the platform's default stack, as large as the main thread's
// limit (8 MB on most systems). A run with --rt locks the process's memory, and the kernel
// counts the whole size of every locked stack against the lock limit, touched or not; so every
// thread of the host is made here, with a stack bounded to what it runs and a guard page below
// it. Sanitizer builds give each frame red zones and more locals: there every bound is larger.
#ifndef METRONOME_HOST_THREAD_H
#define METRONOME_HOST_THREAD_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace host {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif

// The servers' threads, the web view's connection threads, the debug thread and the feeds:
// request parsing, JSON, formatting; none of them recurses deeper than a JSON value's nesting,
// which the request size bounds.
inline constexpr size_t kServerStack = size_t{256} * 1024 * kStackScale;
// A client library's network loop: TLS handshakes, where the certificate checks decode nested
// ASN.1 structures.
inline constexpr size_t kNetworkStack = size_t{1024} * 1024 * kStackScale;
// The Python bridge's interpreter: C code in the interpreter recurses as deep as the Python
// code it runs (up to the recursion limit), so it keeps the size Python's own threads have.
inline constexpr size_t kPythonStack = size_t{8} * 1024 * 1024 * kStackScale;

class HostThread {
  public:
    HostThread() = default;
    // Starts `body` on a new thread with a stack of `stack_bytes`. A thread that cannot be made
    // ends the program with a message, as std::thread does.
    template <typename F>
    HostThread(size_t stack_bytes, F&& body) {
        if (!launch(stack_bytes, std::function<void()>(std::forward<F>(body)))) {
            fail_to_start();
        }
    }
    HostThread(HostThread&& other) noexcept : id_(other.id_), running_(other.running_) {
        other.running_ = false;
    }
    // Like std::thread, a thread still joinable may not be replaced or dropped: the program
    // ends.
    HostThread& operator=(HostThread&& other) noexcept;
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Starts `body` on a thread of this object, which must not run one yet; false (with errno
    // set) when the system makes no more threads.
    bool launch(size_t stack_bytes, std::function<void()> body);

    bool joinable() const { return running_; }
    void join();
    void detach();

  private:
    [[noreturn]] static void fail_to_start();

    pthread_t id_{};
    bool running_ = false;
};

}  // namespace host

#endif  // METRONOME_HOST_THREAD_H
