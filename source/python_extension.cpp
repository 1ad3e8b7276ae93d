// The interpreter's view of the system: the module `libtovik` with its nine
// functions. Every call runs inside one guard that turns a C++ failure into the
// matching Python exception, so no C++ exception ever reaches the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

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

// Lets the interpreter's signals (Ctrl-C) stop a training for as long as it runs. Once a signal handler
// has raised, the answer stays true and the handler's exception waits for the training to end.
class SignalCheck {
public:
    SignalCheck() {
        Vendry::interrupted = [raised = false]() mutable {
            raised = raised || PyErr_CheckSignals() != 0;
            return raised;
        };
    }
    ~SignalCheck() { Vendry::interrupted = nullptr; }
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;
};

PyObject* fit(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return guarded([text]() -> PyObject* {
        std::istringstream data{std::string(text)};
        Vendry driver;
        std::string result;
        {
            const SignalCheck signals;
            driver.fit(data, result);
        }
        if (PyErr_Occurred() != nullptr) {
            return nullptr;  // a signal handler raised (KeyboardInterrupt): that exception stands
        }
        return Py_BuildValue("s", result.c_str());
    });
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

PyMODINIT_FUNC PyInit_libtovik(void) { return PyModule_Create2(&libtovik_module, 1013); }
