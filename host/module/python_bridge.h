// python_bridge.h - the host's Python thread: PythonIterator in a loop, each request's text
// evaluated in an embedded CPython interpreter.
//
// The reply to a request is str() of the value of an expression; a text that is not an
// expression is executed and gets "". An exception becomes the reply "error: <Type>: <text>".
// The interpreter is started on the Python thread at its first request (a module without
// Python blocks costs nothing), and the GIL is held only while a text is evaluated. What the
// text prints is captured and shown as an event, so it cannot disturb the terminal.
#ifndef METRONOME_HOST_PYTHON_BRIDGE_H
#define METRONOME_HOST_PYTHON_BRIDGE_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "module/module.h"
#include "thread/host_thread.h"

namespace host {

struct PythonEvent {
    std::string request;
    std::string reply;
    std::string output;  // what the evaluation printed
};

class PythonBridge {
  public:
    PythonBridge(const Module& module, std::chrono::milliseconds time_limit)
        : module_(module), time_limit_(time_limit) {}
    PythonBridge(const PythonBridge&) = delete;
    PythonBridge& operator=(const PythonBridge&) = delete;

    // Starts the thread; call after startPLC (PythonIterator needs the module's semaphores).
    void start();

    // Interrupts an evaluation that has run longer than the time limit; call now and then.
    void enforce_time_limit();

    // After stopPLC: interrupts a running evaluation and waits for the thread to end, for at
    // most `grace`. False when the thread is still stuck in an evaluation (it is left behind).
    bool finish(std::chrono::milliseconds grace);

    // The requests answered since the last call.
    void take_events(std::vector<PythonEvent>& out);

  private:
    void loop();
    // Starts the interpreter on this thread; returns its saved thread state (GIL released),
    // or null with the reason.
    void* start_interpreter(std::string& error);
    std::string evaluate(const std::string& text, std::string& output);
    void interrupt(const std::string& why);

    const Module& module_;
    const std::chrono::milliseconds time_limit_;
    HostThread thread_;
    HostThread interrupter_;  // raises an exception into a running evaluation
    std::mutex mutex_;        // guards the members below
    bool busy_ = false;       // a text is being evaluated (changed holding the GIL)
    bool interrupted_ = false;
    bool interrupter_running_ = false;
    bool ended_ = false;
    uint64_t evaluation_ = 0;  // number of the current or last evaluation
    std::chrono::steady_clock::time_point busy_since_;
    std::vector<PythonEvent> events_;
    // Interpreter objects, owned by the Python thread.
    unsigned long thread_id_ = 0;
    void* helper_ = nullptr;          // namespace of the evaluator (a dict)
    void* globals_ = nullptr;         // namespace the texts run in, kept between requests
    void* evaluator_ = nullptr;       // the function that evaluates one text
    void* interrupt_type_ = nullptr;  // the exception an interrupt raises
};

}  // namespace host

#endif  // METRONOME_HOST_PYTHON_BRIDGE_H
