// python_bridge.cpp - the PythonIterator loop and the embedded interpreter that answers it.
//
// The interpreter lives on the Python thread alone (started at its first request, so a module
// without Python blocks costs nothing); the control thread only enforces the time limit, by
// raising an exception into the running text from a helper thread, never by waiting for it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/python_bridge.h"

#include <fmt/format.h>

#include <condition_variable>

namespace host {

namespace {

// Evaluates one text in a namespace; never raises: an exception becomes the reply text.
// stdout and stderr are captured for the time of the evaluation.
// Interrupting raises its TimeoutError (named so in replies) with the text in `reason`.
const char* const kEvaluatorSource = R"PY(
import io as _io, sys as _sys

reason = "the evaluation was interrupted"

class TimeoutError(TimeoutError):
    def __init__(self, *args):
        super().__init__(*(args or (reason,)))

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

std::condition_variable g_ended;

// The pending exception as a reply text, for failures outside the evaluator's own handler.
std::string fetch_error() {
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
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

// A Python str as UTF-8 bytes; an object that is not one gives the pending error's text.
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
    thread_ = HostThread(kPythonStack, [this] { loop(); });
}

std::string PythonBridge::evaluate(const std::string& text, std::string& output) {
    if (evaluator_ == nullptr) {
        return "error: the Python interpreter did not start";
    }
    PyObject* result = PyObject_CallFunction(static_cast<PyObject*>(evaluator_), "s#O", text.data(),
                                             static_cast<Py_ssize_t>(text.size()),
                                             static_cast<PyObject*>(globals_));
    if (result == nullptr) {
        return fetch_error();
    }
    std::string reply;
    if (PyTuple_Check(result) && PyTuple_Size(result) == 2) {
        reply = utf8_of(PyTuple_GetItem(result, 0));
        output = utf8_of(PyTuple_GetItem(result, 1));
    } else {
        reply = "error: the evaluator returned no reply";
    }
    Py_DECREF(result);
    return reply;
}

void* PythonBridge::start_interpreter(std::string& error) {
    // Isolated: no environment variables, no user site directory, no signal handlers (Ctrl-C
    // belongs to the host). A failure is reported instead of ending the process.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        error = status.err_msg != nullptr ? status.err_msg : "unknown failure";
        return nullptr;
    }
    thread_id_ = PyThread_get_thread_ident();
    PyObject* helper = PyDict_New();
    PyDict_SetItemString(helper, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kEvaluatorSource, Py_file_input, helper, helper);
    Py_XDECREF(r);
    PyErr_Clear();
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    helper_ = helper;
    globals_ = ns;
    evaluator_ = PyDict_GetItemString(helper, "evaluate");  // borrowed: helper keeps it
    interrupt_type_ = PyDict_GetItemString(helper, "TimeoutError");
    return PyEval_SaveThread();
}

void PythonBridge::loop() {
    PyThreadState* saved = nullptr;
    std::string start_error;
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
        if (saved == nullptr && start_error.empty()) {
            saved = static_cast<PyThreadState*>(start_interpreter(start_error));
        }
        if (saved == nullptr) {
            reply = "error: the Python interpreter did not start: " + start_error;
            std::lock_guard<std::mutex> lock(mutex_);
            event.reply = reply;
            events_.push_back(std::move(event));
            result = reply.c_str();
            continue;
        }
        PyEval_RestoreThread(saved);
        // busy_ changes only while this thread holds the GIL, so an interrupter that holds the
        // GIL and sees it set knows that a text is being evaluated right now.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = true;
            interrupted_ = false;
            ++evaluation_;
            busy_since_ = std::chrono::steady_clock::now();
        }
        reply = evaluate(event.request, event.output);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            event.reply = reply;
            events_.push_back(std::move(event));
        }
        saved = PyEval_SaveThread();
        result = reply.c_str();
    }
    if (interrupter_.joinable()) {
        interrupter_.join();  // before the GIL is taken: it may be waiting for it
    }
    if (saved != nullptr) {
        PyEval_RestoreThread(saved);
        Py_XDECREF(static_cast<PyObject*>(globals_));
        Py_XDECREF(static_cast<PyObject*>(helper_));
        evaluator_ = globals_ = helper_ = interrupt_type_ = nullptr;
        Py_FinalizeEx();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    g_ended.notify_all();
}

void PythonBridge::interrupt(const std::string& why) {
    // Called with mutex_ held and busy_ set. The exception is raised into the Python thread
    // from a thread of its own, because taking the GIL may wait for the running text.
    if (interrupted_ || interrupter_running_) {
        return;
    }
    if (interrupter_.joinable()) {
        interrupter_.join();  // an earlier one, finished
    }
    interrupted_ = true;
    interrupter_running_ = true;
    uint64_t target = evaluation_;
    interrupter_ = HostThread(kServerStack, [this, target, why] {
        PyGILState_STATE gil = PyGILState_Ensure();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (busy_ && evaluation_ == target) {
                PyObject* text = PyUnicode_FromString(why.c_str());
                PyDict_SetItemString(static_cast<PyObject*>(helper_), "reason", text);
                Py_XDECREF(text);
                PyThreadState_SetAsyncExc(thread_id_, static_cast<PyObject*>(interrupt_type_));
            }
            interrupter_running_ = false;
        }
        PyGILState_Release(gil);
    });
}

void PythonBridge::enforce_time_limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ && std::chrono::steady_clock::now() - busy_since_ > time_limit_) {
        interrupt(fmt::format("evaluation took longer than {} ms", time_limit_.count()));
    }
}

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
        if (interrupter_.joinable()) {
            interrupter_.detach();
        }
    }
    return ended;
}

void PythonBridge::take_events(std::vector<PythonEvent>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (PythonEvent& e : events_) {
        out.push_back(std::move(e));
    }
    events_.clear();
}

}  // namespace host
