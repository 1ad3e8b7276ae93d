// The interpreter's view of the system: the module `libtovik` with its nine
// functions. Every call runs inside one guard that turns a C++ failure into the
// matching Python exception, so no C++ exception ever reaches the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <thread>

#include <libfccp/csv.h>
#include <nlohmann/json.hpp>

#include "budget.hpp"
#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "reference.hpp"
#include "state.hpp"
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
    } catch (const MemoryLimitExceeded& error) {
        raise_error(PyExc_MemoryError, error.what());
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

// Collects what the trainer writes to std::cout during a fit, from any of its threads. The fitting thread
// hands the text to Python's sys.stdout whenever it holds the interpreter's lock, so a redirected stdout
// or a notebook cell sees it. Made and destroyed under the interpreter's lock. Only the first of fits that
// overlap takes std::cout: another one is refused as soon as it starts, and if it took std::cout too, the
// two could end in either order and leave std::cout writing to a buffer that no longer exists.
class ForwardedOutput : public std::streambuf {
public:
    ForwardedOutput() {
        if (installed == nullptr) {
            previous = std::cout.rdbuf(this);
            installed = this;
        }
    }
    ~ForwardedOutput() override {
        if (installed == this) {
            std::cout.rdbuf(previous);
            installed = nullptr;
        }
    }
    ForwardedOutput(const ForwardedOutput&) = delete;
    ForwardedOutput& operator=(const ForwardedOutput&) = delete;

    bool pending() {
        const std::lock_guard<std::mutex> lock(mutex);
        return !text.empty();
    }

    // Writes the collected text to sys.stdout; call with the interpreter's lock held. An exception already
    // set stays set; text that cannot be written is dropped rather than replacing it.
    void forward() {
        std::string taken;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            taken.swap(text);
        }
        if (taken.empty()) {
            return;
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* stdout_file = PySys_GetObject("stdout");  // borrowed; None or null when there is none
        PyObject* unicode =
            PyUnicode_DecodeUTF8(taken.data(), static_cast<Py_ssize_t>(taken.size()), "backslashreplace");
        if (unicode != nullptr && stdout_file != nullptr && stdout_file != Py_None) {
            PyFile_WriteObject(unicode, stdout_file, Py_PRINT_RAW);
        }
        Py_XDECREF(unicode);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

protected:
    int_type overflow(int_type character) override {
        if (character != traits_type::eof()) {
            const std::lock_guard<std::mutex> lock(mutex);
            text.push_back(traits_type::to_char_type(character));
        }
        return traits_type::not_eof(character);
    }

    std::streamsize xsputn(const char* characters, std::streamsize count) override {
        const std::lock_guard<std::mutex> lock(mutex);
        text.append(characters, static_cast<std::size_t>(count));
        return count;
    }

private:
    static ForwardedOutput* installed;
    std::mutex mutex;
    std::string text;
    std::streambuf* previous = nullptr;
};

ForwardedOutput* ForwardedOutput::installed = nullptr;

// Asks, with the interpreter's lock, whether the search should stop: on the main thread Python's signal
// handlers run (Ctrl-C); the caller's progress callable hears where the search stands and may answer
// true to stop it; the trainer's text is written out. Once the answer is true it stays true, and an
// exception raised meanwhile waits for the training to end.
class StopCheck {
public:
    StopCheck(bool handles_signals, PyObject* progress, ForwardedOutput& output)
        : handles_signals(handles_signals), progress(progress), output(output) {}

    bool operator()(InterpreterReleased& released, const Vendry::Progress& where) {
        if (!stop && (handles_signals || progress != nullptr || output.pending())) {
            stop = released.with_gil([this, &where] { return ask(where); });
        }
        return stop || shutting_down;
    }

private:
    bool ask(const Vendry::Progress& where) {
        output.forward();
        if (handles_signals && PyErr_CheckSignals() != 0) {
            return true;
        }
        if (progress == nullptr) {
            return false;
        }
        PyObject* answer = PyObject_CallFunction(progress, "ddd", static_cast<double>(where.elapsed),
                                                 bound_value(where.lower_bound), bound_value(where.upper_bound));
        if (answer == nullptr) {
            return true;
        }
        const int truth = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        return truth != 0;  // -1 is a failure, whose exception stands
    }

    // A bound not yet known is held as the largest float; Python sees infinity.
    static double bound_value(float bound) {
        return bound >= FLT_MAX ? std::numeric_limits<double>::infinity() : static_cast<double>(bound);
    }

    bool handles_signals;
    PyObject* progress;
    ForwardedOutput& output;
    bool stop = false;
};

// Loading, searching and extracting run without the interpreter's lock, with the trainer's text collected
// for sys.stdout. A few times a second the stop check takes the lock back (see StopCheck). A handler or a
// progress callable that calls fit or configure meanwhile gets RuntimeError: one training at a time.
PyObject* fit(PyObject*, PyObject* args, PyObject* keywords) {
    const char* text = nullptr;
    PyObject* progress = Py_None;
    static const char* names[] = {"data", "progress", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "s|O:fit", const_cast<char**>(names), &text, &progress)) {
        return nullptr;
    }
    if (progress != Py_None && PyCallable_Check(progress) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be a callable taking (elapsed, lower_bound, upper_bound), or None");
        return nullptr;
    }
    return guarded([text, progress]() -> PyObject* {
        const int main_thread = on_main_thread();
        if (main_thread < 0) {
            return nullptr;
        }
        std::istringstream data{std::string(text)};
        std::string result;
        // No Python code runs from this check until the fit is counted as away, so the exit handler
        // either sees it counted or it sees the interpreter shutting down.
        if (shutting_down) {
            throw std::runtime_error("the interpreter is shutting down; no training starts");
        }
        ForwardedOutput output;
        StopCheck check(main_thread == 1, progress == Py_None ? nullptr : progress, output);
        std::exception_ptr failure;
        {
            const TrainingAway away;
            InterpreterReleased released;
            try {
                Vendry().fit(data, result,
                             [&check, &released](const Vendry::Progress& where) { return check(released, where); });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        output.forward();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (PyErr_Occurred() != nullptr) {
            return nullptr;  // a signal handler or the progress callable raised: that exception stands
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
    // the last search's storage, freed on a thread of its own, is freed before the interpreter tears down
    Py_BEGIN_ALLOW_THREADS
    State::settle();
    Py_END_ALLOW_THREADS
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
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit)), METH_VARARGS | METH_KEYWORDS, "Trains the model using an input CSV string"},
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
