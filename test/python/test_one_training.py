"""One training at a time per process, run without the interpreter's lock. Each scenario runs in a child
interpreter, so that a crash fails its test instead of ending the test run."""
import json
import subprocess
import sys

import pytest

import checks
from conftest import DATA

# A search that cannot finish within its one-second time limit; the training lasts about a second.
LONG_SETTINGS = {"depth_budget": 6, "minimum_captured_points": 1, "regularization": 0.001, "time_limit": 1}
LONG_DATA = DATA / "pbc_coarse.csv"

PRELUDE = f"""
import json, signal, sys, threading, time, libtovik
data = open({str(LONG_DATA)!r}).read()
tiny = "x,event,time\\n" + "".join(f"{{i % 4}},{{i % 2}},{{10 + i}}\\n" for i in range(20))
libtovik.configure({json.dumps(json.dumps(LONG_SETTINGS))})

def attempt(call):
    try:
        call()
        return "accepted"
    except RuntimeError as error:
        return str(error)

def report(trees, **extra):
    print("RESULT " + json.dumps({{"trees": trees, "status": libtovik.status(), "lower": libtovik.lower_bound(),
                                   "upper": libtovik.upper_bound(), **extra}}), flush=True)
"""

# The handler runs from the training's signal check, while the training holds the solver state.
SIGNAL_HANDLER = PRELUDE + """
attempts = []
def handler(signum, frame):
    attempts.append(attempt(lambda: libtovik.fit(tiny)))
    attempts.append(attempt(lambda: libtovik.configure('{"depth_budget": 1, "regularization": 0.5}')))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
trees = json.loads(libtovik.fit(data))
report(trees, attempts=attempts)
"""

# Empty settings change nothing: the intruder repeats them until they are refused, which shows the
# training running, then reads the statistics and tries a training of its own.
SECOND_THREAD = PRELUDE + """
finished = threading.Event()
seen = {}
def intruder():
    while not finished.is_set():
        outcome = attempt(lambda: libtovik.configure("{}"))
        if outcome != "accepted":
            seen["configure"] = outcome
            seen["during"] = [libtovik.status(), libtovik.time(), libtovik.iterations(), libtovik.size(),
                              libtovik.lower_bound(), libtovik.upper_bound(), libtovik.model_loss()]
            seen["fit"] = attempt(lambda: libtovik.fit(tiny))
            return
thread = threading.Thread(target=intruder)
thread.start()
trees = json.loads(libtovik.fit(data))
finished.set()
thread.join()
report(trees, seen=seen)
"""

# A refused fit from another thread, again and again, while the training ends: the trainer's text must
# still reach sys.stdout afterwards, so a refused fit never takes over nor keeps the route of that text.
REFUSED_DURING_THE_END = PRELUDE + """
import contextlib, io
result = {}
def train():
    # the main thread's configure may hold the trainer at the moment this fit starts: then it tries again
    while "trees" not in result:
        try:
            result["trees"] = json.loads(libtovik.fit(data))
        except RuntimeError:
            pass
training = threading.Thread(target=train)
training.start()
while attempt(lambda: libtovik.configure("{}")) == "accepted":
    pass
refused = 0
while training.is_alive():
    refused += attempt(lambda: libtovik.fit(tiny)) != "accepted"
training.join()
libtovik.configure('{"verbose": true, "depth_budget": 2, "time_limit": 0}')
captured = io.StringIO()
with contextlib.redirect_stdout(captured):
    libtovik.fit(tiny)
libtovik.configure('{"verbose": false, "depth_budget": 6, "time_limit": 1}')
print("RESULT " + json.dumps({**result, "refused": refused, "text": "Training Duration" in captured.getvalue()}),
      flush=True)
"""

HEARTBEAT = PRELUDE + """
ticks = 0
stop = threading.Event()
def heartbeat():
    global ticks
    while not stop.is_set():
        ticks += 1
        time.sleep(0.01)
thread = threading.Thread(target=heartbeat)
thread.start()
before = ticks
trees = json.loads(libtovik.fit(data))
during = ticks - before
stop.set()
thread.join()
report(trees, ticks=during)
"""

# The main thread ends while a daemon thread trains: the interpreter exits without tearing the solver
# state down under the training's workers.
DAEMON_AT_EXIT = PRELUDE + """
threading.Thread(target=lambda: libtovik.fit(data), daemon=True).start()
while attempt(lambda: libtovik.configure("{}")) == "accepted":
    time.sleep(0.01)
report([])
"""

REFUSAL = "a training is already running in this process; wait for it to finish"


def run_child(script):
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"the child interpreter ended with {child.returncode}:\n{child.stderr}"
    results = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, child.stdout
    return json.loads(results[0][len("RESULT "):])


def check_long_training(result):
    # The training ran to its time limit with its own settings, whatever the intruders tried.
    assert result["status"] == 2
    assert len(result["trees"]) == 1
    checks.check_tree(result["trees"][0], LONG_DATA.read_text(), LONG_SETTINGS["regularization"], None,
                      result["upper"], minimum_captured_points=LONG_SETTINGS["minimum_captured_points"])
    assert checks.tree_depth(result["trees"][0]) <= LONG_SETTINGS["depth_budget"]
    assert result["lower"] <= result["upper"]


def test_signal_handler_cannot_fit_or_configure_during_a_training():
    result = run_child(SIGNAL_HANDLER)
    assert result["attempts"] == [REFUSAL, REFUSAL]
    check_long_training(result)


def test_second_thread_cannot_fit_during_a_training_but_reads_the_statistics():
    result = run_child(SECOND_THREAD)
    seen = result["seen"]
    assert seen.get("configure") == REFUSAL, "the second thread never saw the training running"
    assert seen["fit"] == REFUSAL
    # A training in progress reads as unfinished, with no statistics yet.
    assert seen["during"] == [1, 0.0, 0, 0, 0.0, 0.0, 0.0]
    check_long_training(result)


def test_refused_fits_leave_the_trainers_text_with_python():
    result = run_child(REFUSED_DURING_THE_END)
    assert result["refused"] > 0 and result["text"]
    # the statistics may already be those of a fit accepted once the training ended; the tree is the training's
    assert len(result["trees"]) == 1
    checks.check_tree(result["trees"][0], LONG_DATA.read_text(), LONG_SETTINGS["regularization"], None, None,
                      minimum_captured_points=LONG_SETTINGS["minimum_captured_points"])


def test_other_threads_run_during_a_training():
    result = run_child(HEARTBEAT)
    # The heartbeat ticks about every 10 ms; holding the interpreter's lock would stop it for the training.
    assert result["ticks"] >= 10
    check_long_training(result)


def test_interpreter_exits_cleanly_while_a_daemon_thread_trains():
    result = run_child(DAEMON_AT_EXIT)
    assert result["status"] == 1, "the training was still running when the main thread ended"
