// The interpreter's view of the system: the module `libtovik` with its nine
// functions. Every call runs inside one guard that turns a C++ failure into the
// matching Python exception, so no C++ exception ever reaches the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <libfccp/csv.h>
#include <nlohmann/json.hpp>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "reference.hpp"
#include "vendry.hpp"

namespace {

void raise_file_not_found(const LabelFileNotFound& error) {
    PyObject* arguments = Py_BuildValue("(iss)", ENOENT, error.what(), error.path.c_str());
    if (arguments != nullptr) {
        PyErr_SetObject(PyExc_FileNotFoundError, arguments);
        Py_DECREF(arguments);
    }
}

// An OSError of the subclass that matches the errno value (FileNotFoundError, PermissionError, ...),
// carrying the path as its filename.
void raise_os_error(const OutputPathError& error) {
    PyObject* instance = PyObject_CallFunction(PyExc_OSError, "iss", error.error, error.reason.c_str(), error.path.c_str());
    if (instance != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        Py_DECREF(instance);
    }
}

// Raises an exception of the given type whose message is the C++ one. A message that quotes input may cut a
// multi-byte character short (the JSON parser's do), so bytes that are not UTF-8 are kept as escapes rather than
// replacing the intended exception with a decoding error.
void raise_error(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

// Runs one module function body; any C++ failure becomes a Python exception
// carrying the original message, and the function returns null.
template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (const nlohmann::json::parse_error& error) {
        raise_error(PyExc_ValueError, error.what());
    } catch (const nlohmann::json::type_error& error) {
        raise_error(PyExc_TypeError, error.what());
    } catch (const nlohmann::json::exception& error) {
        raise_error(PyExc_ValueError, error.what());
    } catch (const LabelFileNotFound& error) {
        raise_file_not_found(error);
    } catch (const SettingTypeError& error) {
        raise_error(PyExc_TypeError, error.what());
    } catch (const OutputPathError& error) {
        raise_os_error(error);
    } catch (const std::invalid_argument& error) {
        raise_error(PyExc_ValueError, error.what());
    } catch (const io::error::base& error) {
        raise_error(PyExc_ValueError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const IntegrityViolation& error) {
        raise_error(PyExc_RuntimeError, (error.error_context + ": " + error.reason).c_str());
    } catch (const std::exception& error) {
        raise_error(PyExc_RuntimeError, error.what());
    } catch (const char* text) {
        raise_error(PyExc_RuntimeError, text);
    } catch (...) {
        raise_error(PyExc_RuntimeError, "unknown failure inside libtovik");
    }
    return nullptr;
}

PyObject* configure(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return guarded([text] {
        std::istringstream config{std::string(text)};
        Vendry::configure(config);
        return Py_BuildValue("");
    });
}

// Gives up the interpreter's lock for as long as it lives, so other Python threads run during a training;
// with_gil takes the lock back on this thread for one call.
class InterpreterReleased {
public:
    InterpreterReleased() : state(PyEval_SaveThread()) {}
    ~InterpreterReleased() { PyEval_RestoreThread(state); }
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;

    template <typename Call>
    auto with_gil(Call call) {
        PyEval_RestoreThread(state);
        const auto answer = call();
        state = PyEval_SaveThread();
        return answer;
    }

private:
    PyThreadState* state;
};

// 1 on Python's main thread, the only one where signal handlers run (elsewhere the signal check does
// nothing); 0 on another thread; -1 with the Python exception set when asking failed (a signal handler
// that ran meanwhile may have raised KeyboardInterrupt).
int on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        return -1;
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* current = main == nullptr ? nullptr : PyObject_CallMethod(threading, "current_thread", nullptr);
    const int answer = current == nullptr ? -1 : main == current ? 1 : 0;
    Py_XDECREF(current);
    Py_XDECREF(main);
    Py_DECREF(threading);
    return answer;
}

// Fits that have given up the interpreter's lock and not yet taken it back; read and changed under the lock.
int trainings_away = 0;
// Set when the interpreter shuts down: a training still running on a daemon thread stops, and none starts.
std::atomic<bool> shutting_down{false};

// Counts one fit as away from the interpreter while it lives; made and destroyed under the lock.
class TrainingAway {
public:
    TrainingAway() { ++trainings_away; }
    ~TrainingAway() { --trainings_away; }
    TrainingAway(const TrainingAway&) = delete;
    TrainingAway& operator=(const TrainingAway&) = delete;
};

// Loading, searching and extracting run without the interpreter's lock. On the main thread the signal
// check takes it back a few times a second to run Python's signal handlers (Ctrl-C); once a handler has
// raised, the answer stays true and its exception waits for the training to end. A handler that calls
// fit or configure meanwhile gets RuntimeError: one training at a time.
PyObject* fit(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return guarded([text]() -> PyObject* {
        const int main_thread = on_main_thread();
        if (main_thread < 0) {
            return nullptr;
        }
        const bool handles_signals = main_thread == 1;
        std::istringstream data{std::string(text)};
        std::string result;
        // No Python code runs from this check until the fit is counted as away, so the exit handler
        // either sees it counted or it sees the interpreter shutting down.
        if (shutting_down) {
            throw std::runtime_error("the interpreter is shutting down; no training starts");
        }
        {
            const TrainingAway away;
            InterpreterReleased released;
            bool raised = false;
            Vendry().fit(data, result, [handles_signals, &released, &raised] {
                if (handles_signals && !raised) {
                    raised = released.with_gil([] { return PyErr_CheckSignals() != 0; });
                }
                return raised || shutting_down;
            });
        }
        if (PyErr_Occurred() != nullptr) {
            return nullptr;  // a signal handler raised (KeyboardInterrupt): that exception stands
        }
        return Py_BuildValue("s", result.c_str());
    });
}

// Registered with atexit, so the interpreter runs it after joining its non-daemon threads and before it
// tears itself down. A daemon thread may still be training, and the process must not destroy the solver
// state under its workers: the training is told to stop, and this waits, without the lock, until its fit
// has returned to Python.
PyObject* finish_trainings(PyObject*, PyObject*) {
    shutting_down = true;
    while (trainings_away > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Py_END_ALLOW_THREADS
    }
    return Py_BuildValue("");
}

bool register_exit_handler() {
    static PyMethodDef definition = {"finish_trainings", finish_trainings, METH_NOARGS,
                                     "Stops a training left running when the interpreter exits"};
    PyObject* handler = PyCFunction_New(&definition, nullptr);
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* registered =
        handler != nullptr && atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", handler) : nullptr;
    const bool done = registered != nullptr;
    Py_XDECREF(registered);
    Py_XDECREF(atexit);
    Py_XDECREF(handler);
    return done;
}

PyObject* time(PyObject*, PyObject*) { return Py_BuildValue("f", static_cast<double>(Vendry::time.load())); }
PyObject* iterations(PyObject*, PyObject*) { return Py_BuildValue("i", static_cast<int>(Vendry::iterations.load())); }
PyObject* size(PyObject*, PyObject*) { return Py_BuildValue("i", static_cast<int>(Vendry::size.load())); }
PyObject* status(PyObject*, PyObject*) { return Py_BuildValue("i", static_cast<int>(Vendry::status.load())); }
PyObject* lower_bound(PyObject*, PyObject*) {
    return Py_BuildValue("d", static_cast<double>(Vendry::lower_bound.load()));
}
PyObject* upper_bound(PyObject*, PyObject*) {
    return Py_BuildValue("d", static_cast<double>(Vendry::upper_bound.load()));
}
PyObject* greedy_objective(PyObject*, PyObject*) {
    return Py_BuildValue("d", static_cast<double>(Vendry::greedy_objective.load()));
}
PyObject* model_loss(PyObject*, PyObject*) {
    return Py_BuildValue("f", static_cast<double>(Vendry::model_loss.load()));
}

PyMethodDef libtovik_methods[] = {
    {"configure", configure, METH_VARARGS, "Configures the algorithm using an input JSON string"},
    {"fit", fit, METH_VARARGS, "Trains the model using an input CSV string"},
    {"time", time, METH_NOARGS, "Number of seconds spent training"},
    {"iterations", iterations, METH_NOARGS, "Number of iterations spent training"},
    {"size", size, METH_NOARGS, "Number of vertices in the depency graph"},
    {"status", status, METH_NOARGS, "Check the status code of the algorithm"},
    {"lower_bound", lower_bound, METH_NOARGS, "Check the lower_bound code of the algorithm"},
    {"upper_bound", upper_bound, METH_NOARGS, "Check the upper_bound code of the algorithm"},
    {"model_loss", model_loss, METH_NOARGS, "Check the model_loss code of the algorithm"},
    {"greedy_objective", greedy_objective, METH_NOARGS, "The objective of the greedy tree the search started from"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef libtovik_module = {
    PyModuleDef_HEAD_INIT, "libtovik", "Tovik", -1, libtovik_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_libtovik(void) {
    PyObject* module = PyModule_Create2(&libtovik_module, 1013);
    if (module != nullptr && !register_exit_handler()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
