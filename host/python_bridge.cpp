// python_bridge.cpp - the PythonIterator loop and the embedded interpreter that answers it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_bridge.h"

#include <fmt/format.h>

#include <condition_variable>

namespace host {

namespace {

// Evaluates one text in a namespace; never raises: an exception becomes the reply text.
// stdout and stderr are captured for the time of the evaluation.
const char* const kEvaluatorSource = R"PY(
import io as _io, sys as _sys

def evaluate(text, ns):
    out = _io.StringIO()
    saved = _sys.stdout, _sys.stderr
    _sys.stdout = _sys.stderr = out
    try:
        try:
            code = compile(text, "<plc>", "eval")
        except SyntaxError:
            code = None
        if code is not None:
            return str(eval(code, ns)), out.getvalue()
        exec(compile(text, "<plc>", "exec"), ns)
        return "", out.getvalue()
    except BaseException as e:
        text = str(e)
        return "error: " + type(e).__name__ + (": " + text if text else ""), out.getvalue()
    finally:
        _sys.stdout, _sys.stderr = saved
)PY";

// The predicate state is the bridge's ended_, guarded by its mutex_; the condition variable only
// wakes a waiter, which must check ended_ again.
std::condition_variable g_ended;

// Runs on the interpreter's thread between two bytecodes: raises into the running text.
int raise_interrupt(void* why) {
    // The pointer is read when the pending call runs, later than interrupt() returns, so the
    // reason must have static lifetime. Returning -1 tells the interpreter that an exception is
    // set.
    PyErr_SetString(PyExc_TimeoutError, static_cast<const char*>(why));
    return -1;
}

// The pending exception as a reply text, for failures outside the evaluator's own handler.
std::string fetch_error() {
    // PyErr_Fetch clears the error indicator and hands over three references, each possibly null.
    // Normalising turns the value into an exception instance, so that its str() is the message.
    // With nothing pending the reply is "error: unknown".
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string text = "error: ";
    text += type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "unknown";
    if (value != nullptr) {
        PyObject* s = PyObject_Str(value);
        const char* u = s ? PyUnicode_AsUTF8(s) : nullptr;
        if (u != nullptr && *u != '\0') {
            text += std::string(": ") + u;
        }
        Py_XDECREF(s);
    }
    // PyObject_Str or the UTF-8 conversion may itself have raised; that second exception must not
    // stay pending.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

// Takes a borrowed reference. The explicit size keeps embedded NUL bytes, and a string that has no
// UTF-8 form yields the error text instead.
std::string utf8_of(PyObject* s) {
    Py_ssize_t size = 0;
    const char* u = s ? PyUnicode_AsUTF8AndSize(s, &size) : nullptr;
    if (u == nullptr) {
        return fetch_error();
    }
    return std::string(u, static_cast<size_t>(size));
}

}  // namespace

void PythonBridge::start() {
    thread_ = std::thread([this] { loop(); });
}

// The caller must hold the GIL, as loop() does around this call. `output` is written only when the
// evaluator returns its pair.
std::string PythonBridge::evaluate(const std::string& text, std::string& output) {
    if (evaluator_ == nullptr) {
        return "error: the Python interpreter did not start";
    }
    // "s#" decodes the text as UTF-8 and takes a Py_ssize_t length because of PY_SSIZE_T_CLEAN.
    // Bytes that do not decode make the call fail, which fetch_error turns into a reply.
    PyObject* result = PyObject_CallFunction(static_cast<PyObject*>(evaluator_), "s#O", text.data(),
                                             static_cast<Py_ssize_t>(text.size()),
                                             static_cast<PyObject*>(globals_));
    if (result == nullptr) {
        return fetch_error();
    }
    std::string reply;
    if (PyTuple_Check(result) && PyTuple_Size(result) == 2) {
        // Tuple items are borrowed, so both are copied into strings before the result is released.
        reply = utf8_of(PyTuple_GetItem(result, 0));
        output = utf8_of(PyTuple_GetItem(result, 1));
    } else {
        reply = "error: the evaluator returned no reply";
    }
    Py_DECREF(result);
    return reply;
}

// Each pass hands the module the previous reply (null the first time) and takes the next text from
// the same call. The interpreter starts at the first text, so a run without one never creates it.
void PythonBridge::loop() {
    PyThreadState* saved = nullptr;
    std::string reply;
    const char* result = nullptr;
    while (true) {
        void* block = nullptr;
        const char* command = module_.python_iterator(result, &block);
        if (command == nullptr) {
            break;  // the module is stopping
        }
        // The text lies in the block's cell until the next call: copy it first.
        PythonEvent event;
        event.request = command;
        if (saved == nullptr && !Py_IsInitialized()) {
            // Started here, so pending calls (the interrupts) run on this thread; no signal
            // handlers: Ctrl-C belongs to the host.
            Py_InitializeEx(0);
            PyObject* ns = PyDict_New();
            PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
            PyObject* helper_ns = PyDict_New();
            PyDict_SetItemString(helper_ns, "__builtins__", PyEval_GetBuiltins());
            PyObject* r = PyRun_String(kEvaluatorSource, Py_file_input, helper_ns, helper_ns);
            Py_XDECREF(r);
            PyObject* fn = PyDict_GetItemString(helper_ns, "evaluate");
            // The dictionary's reference is only borrowed, so the function needs its own before
            // helper_ns is released.
            Py_XINCREF(fn);
            Py_DECREF(helper_ns);
            // If the helper source failed, evaluator_ stays null and evaluate() answers with an
            // error text.
            PyErr_Clear();
            globals_ = ns;
            evaluator_ = fn;
            // Gives up the GIL, so it is not held while the module is asked for the next text.
            saved = PyEval_SaveThread();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = true;
            interrupted_ = false;
            busy_since_ = std::chrono::steady_clock::now();
        }
        PyEval_RestoreThread(saved);
        reply = evaluate(event.request, event.output);
        saved = PyEval_SaveThread();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            event.reply = reply;
            events_.push_back(std::move(event));
        }
        // `reply` lives outside the loop because the module reads this pointer in the next
        // python_iterator call; the event therefore gets a copy.
        result = reply.c_str();
    }
    if (saved != nullptr) {
        // Releasing the objects and finalising both need the GIL, on the thread that initialised
        // the interpreter.
        PyEval_RestoreThread(saved);
        Py_XDECREF(static_cast<PyObject*>(evaluator_));
        Py_XDECREF(static_cast<PyObject*>(globals_));
        evaluator_ = globals_ = nullptr;
        Py_FinalizeEx();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    g_ended.notify_all();
}

void PythonBridge::interrupt(const char* why) {
    // Called with mutex_ held and busy_ set, so the interpreter is running a text.
    if (!interrupted_) {
        // Py_AddPendingCall needs no GIL and returns 0 on success. When its queue is full,
        // interrupted_ stays false and a later call tries again; otherwise each text is
        // interrupted at most once.
        interrupted_ = Py_AddPendingCall(raise_interrupt, const_cast<char*>(why)) == 0;
    }
}

// Checks once per call, so it has to be called repeatedly while texts run. With a limit of 100 ms,
// a text at exactly 100 ms goes on and one at 101 ms is interrupted.
void PythonBridge::enforce_time_limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ && std::chrono::steady_clock::now() - busy_since_ > time_limit_) {
        static const std::string why =
            fmt::format("evaluation took longer than {} ms", time_limit_.count());
        interrupt(why.c_str());
    }
}

// True when the thread has ended or was never started. After false the detached thread still uses
// this object's members, so the object must outlive it.
bool PythonBridge::finish(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) {
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_) {
        interrupt("the control module stopped");
    }
    bool ended = g_ended.wait_for(lock, grace, [this] { return ended_; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return ended;
}

// Appends to `out` without clearing it, in the order the texts were evaluated; each event is
// handed out once.
void PythonBridge::take_events(std::vector<PythonEvent>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (PythonEvent& e : events_) {
        out.push_back(std::move(e));
    }
    events_.clear();
}

}  // namespace host
