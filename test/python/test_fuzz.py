"""Generated settings and CSV texts thrown at `configure` and `fit`: whatever they hold, the module
answers with a result or one of its documented exceptions, never a crash or a hang, and a call that
failed leaves the module working and its settings as they were.

Each batch of cases runs in a child process, so a crash (a signal) or a hang (the timeout) fails the
test instead of the test run; the child prints each case before it runs it, so a crash names its case.
A first-call child runs its one case before anything else, since a failure before the process's first
search takes paths that no later call takes. The child imports whatever `libtovik` the environment gives, so with PYTHONPATH pointing at a sanitizer
build (and the sanitizer's runtime preloaded) the same cases run under the sanitizer."""
import json
import math
import subprocess
import sys

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from conftest import DEFAULTS, TINY_CSV

CASES_PER_CHILD = 10
CHILD_TIMEOUT = 300  # seconds for a whole batch; every fit of a batch has a time limit of at most 1 s
FUZZ = settings(max_examples=12, deadline=None, derandomize=True, phases=[Phase.explicit, Phase.generate],
                suppress_health_check=list(HealthCheck))

# The settings every case starts from: a training stops within a second, at a small depth.
BOUNDED = {"time_limit": 1, "depth_budget": 3, "worker_limit": 1}

# The child: reads a list of cases from stdin, runs each, checks the outcome.
CHILD_SCRIPT = r'''
import json, math, sys
import libtovik

ACCEPTED = (ValueError, TypeError, FileNotFoundError, MemoryError, RuntimeError)
defaults, bounded, tiny = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
first_call = sys.argv[4] == "first"
baseline = dict(defaults, **bounded)

def say(*words):
    print(*words, flush=True)

def fit_tiny():
    """Fits the tiny set under the settings in force; the objective of its proven optimum."""
    trees = json.loads(libtovik.fit(tiny))
    assert isinstance(trees, list) and trees, trees
    assert libtovik.status() == 0, libtovik.status()
    return libtovik.upper_bound()

libtovik.configure(json.dumps(baseline))
expected = None if first_call else fit_tiny()

def still_working():
    """After a failed call: the settings are the baseline still, and a known-good fit succeeds."""
    got = fit_tiny()
    assert expected is None or math.isclose(got, expected, rel_tol=1e-9, abs_tol=1e-12), (got, expected)

for case in json.loads(sys.stdin.read()):
    say("CASE", json.dumps(case))
    libtovik.configure(json.dumps(baseline))
    try:
        if case["kind"] == "configure":
            assert libtovik.configure(case["text"]) is None
        else:
            libtovik.configure(case["settings"])
            libtovik.configure(json.dumps(case["forced"]))
            trees = json.loads(libtovik.fit(case["csv"]))
            assert isinstance(trees, list), trees
            assert libtovik.status() in (0, 1, 2), libtovik.status()
        say("OUTCOME success")
    except ACCEPTED as error:
        say("OUTCOME", type(error).__name__, str(error)[:200].replace("\n", " "))
        if case["kind"] == "fit":
            libtovik.configure(json.dumps(baseline))
        still_working()
    say("DONE")
'''

KNOWN_KEYS = sorted(DEFAULTS) + ["warm_LB"]
FILE_KEYS = {"model", "timing", "profile", "tree", "path_to_labels", "costs", "trace"}
BOUNDARY_INTS = [0, 1, -1, 2, 7, 17, 18, 255, 256, 4096, 4097, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1,
                 2**63 - 1, 2**63, 2**64 - 1, 2**64, 10**30, -(2**63), -(2**63) - 1]
BOUNDARY_FLOATS = [0.0, -0.0, 0.5, 1e-300, 5e-324, 3.4e38, 3.5e38, 1.7976931348623157e308, -1.0, 1e-9,
                   math.inf, -math.inf, math.nan]

# File names stay inside the child's working directory.
safe_text = st.text(st.characters(blacklist_characters="/\\", blacklist_categories=("Cs",)), max_size=12)
scalars = st.one_of(
    st.none(), st.booleans(), st.sampled_from(BOUNDARY_INTS), st.integers(-(2**70), 2**70),
    st.sampled_from(BOUNDARY_FLOATS), st.floats(), safe_text, st.sampled_from(["L1", "L2", "auto", "", "l2"]),
)
json_values = st.recursive(
    scalars, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(safe_text, inner, max_size=3),
    max_leaves=8,
)
setting_keys = st.one_of(st.sampled_from(KNOWN_KEYS), safe_text)
settings_objects = st.dictionaries(setting_keys, json_values, max_size=6)


def dumps(value):
    # NaN and infinities come out as the non-JSON words NaN and Infinity, which the parser must refuse.
    return json.dumps(value)


# Values nested around and far beyond the deepest nesting accepted (64 levels), alone or as a setting's value.
deep_texts = st.builds(
    lambda depth, opening, closing, key: (f'{{"{key}": ' if key else "") + opening * depth + closing * depth
    + ("}" if key else ""),
    st.sampled_from([63, 64, 65, 20000, 100000]), st.sampled_from(["[", '{"a": [']), st.sampled_from(["]", "]}"]),
    st.sampled_from(["", "depth_budget", "weights"]))

configure_texts = st.one_of(
    deep_texts,
    settings_objects.map(dumps),
    settings_objects.map(dumps),
    json_values.map(dumps),
    st.text(max_size=40),
    settings_objects.map(lambda s: dumps(s)[: max(0, len(dumps(s)) - 1)]),
)
configure_cases = configure_texts.map(lambda text: {"kind": "configure", "text": text})



def plausible_value(key):
    """Values of the type the key takes, in and near its range, so the settings often apply."""
    default = DEFAULTS.get(key, False)
    if isinstance(default, bool):
        return st.booleans()
    if isinstance(default, int):
        return st.one_of(st.integers(0, 40), st.sampled_from([0, 1, 255, 4096, 2**32 - 1]))
    if isinstance(default, float):
        return st.one_of(st.floats(0, 0.2), st.sampled_from([0.0, 1.0, 3.4e38]))
    if isinstance(default, list):
        return st.lists(st.floats(0, 10), max_size=3)
    return st.sampled_from(["", "L1", "L2", "out.json", "missing.csv"])


plausible_settings = st.lists(
    st.sampled_from(KNOWN_KEYS).flatmap(lambda key: st.tuples(st.just(key), plausible_value(key))), max_size=6,
).map(lambda pairs: dumps(dict(pairs)))

MISSING = ["", "NA", "na", "NaN", "NULL", "null", "Null", "nan", "N/A"]
words = st.text(st.characters(blacklist_characters=",\r\n", blacklist_categories=("Cs",)), max_size=8)
numbers = st.one_of(
    st.integers(-10, 100).map(str), st.sampled_from(BOUNDARY_INTS).map(str),
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.sampled_from(["1e308", "1e309", "-1e309", "inf", "-inf", "0x10", "1.", ".5", "+3", "1e-320", " 4", "4 "]),
)
fields = st.one_of(numbers, numbers, st.sampled_from(MISSING), words,
                   st.sampled_from(["9" * 5000, "x" * 20000, "1." + "1" * 400]))
events = st.one_of(st.sampled_from(["0", "1", "0", "1", "alive", "dead", "2", "-1", ""]), fields)
times = st.one_of(st.integers(0, 50).map(str), st.floats(0, 100).map(repr), st.sampled_from(
    ["-1", "-0.0", "nan", "NaN", "inf", "1e308", "1e309", "", "NA", "0", "1e-320", "abc"]), fields)


clean_fields = st.one_of(st.integers(-3, 12).map(str), st.floats(0, 10, width=16).map(repr),
                         st.sampled_from(["a", "b", "c"]), st.sampled_from(MISSING))
clean_times = st.one_of(st.integers(0, 60).map(str), st.floats(0, 60, width=16).map(repr))


@st.composite
def clean_csv_texts(draw):
    """Well-formed data sets, so the fit cases reach the search."""
    width = draw(st.integers(3, 6))
    lines = [",".join(f"c{i}" for i in range(width - 2)) + ",event,time"]
    for row_number in range(draw(st.integers(2, 40))):
        row = draw(st.lists(clean_fields, min_size=width - 2, max_size=width - 2))
        event = str(row_number) if row_number < 2 else draw(st.sampled_from(["0", "1"]))  # both values appear
        lines.append(",".join(row + [event, draw(clean_times)]))
    return "\n".join(lines) + "\n"


@st.composite
def csv_texts(draw):
    width = draw(st.integers(1, 6))
    header = draw(st.one_of(
        st.lists(st.sampled_from(["x", "y", "age", "event", "time", "", "x"]) | words, min_size=width,
                 max_size=width),
        st.lists(words, min_size=0, max_size=8)))
    lines = [",".join(header)]
    for _ in range(draw(st.integers(0, 30))):
        if draw(st.integers(0, 9)) == 0:
            row = draw(st.lists(fields, max_size=8))  # any field count
        else:
            row = draw(st.lists(fields, min_size=max(0, width - 2), max_size=max(0, width - 2)))
            row += [draw(events), draw(times)] if width >= 2 else [draw(times)][:width]
        lines.append(",".join(row))
        if draw(st.integers(0, 14)) == 0:
            lines.append("")
    ending = draw(st.sampled_from(["\n", "\n", "\r\n"]))
    return ending.join(lines) + draw(st.sampled_from([ending, "", ending * 2]))


bounded_settings = st.fixed_dictionaries({
    "time_limit": st.sampled_from([0.05, 0.2, 1]),
    "depth_budget": st.integers(1, 4),
    "worker_limit": st.integers(1, 2),
})
fit_cases = st.builds(
    lambda settings_text, forced, csv: {"kind": "fit", "settings": settings_text, "forced": forced, "csv": csv},
    st.one_of(plausible_settings, plausible_settings, configure_texts), bounded_settings,
    st.one_of(clean_csv_texts(), csv_texts()))


def run_child(cases, tmp_path, first_call=False):
    """Runs a batch in a fresh interpreter; fails naming the case it stopped at, if any."""
    argv = [sys.executable, "-c", CHILD_SCRIPT, json.dumps(DEFAULTS), json.dumps(BOUNDED), TINY_CSV,
            "first" if first_call else "later"]
    try:
        done = subprocess.run(argv, input=json.dumps(cases), capture_output=True, text=True, cwd=tmp_path,
                              timeout=CHILD_TIMEOUT, errors="replace")
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else expired.stdout or ""
        raise AssertionError(f"hang (no end within {CHILD_TIMEOUT} s) at: {last_case(out)}") from None
    ran = done.stdout.splitlines().count("DONE")
    assert done.returncode == 0 and ran == len(cases), (
        f"exit {done.returncode} at: {last_case(done.stdout)}\n--- stderr ---\n{done.stderr[-6000:]}")


def last_case(out):
    lines = [line for line in out.splitlines() if line.startswith("CASE ")]
    return lines[-1][:3000] if lines else "(before the first case)"


@FUZZ
@given(st.lists(configure_cases, min_size=CASES_PER_CHILD, max_size=CASES_PER_CHILD))
def test_configure_takes_any_text(tmp_path_factory, cases):
    run_child(cases, tmp_path_factory.mktemp("configure"))


@FUZZ
@given(st.lists(fit_cases, min_size=CASES_PER_CHILD, max_size=CASES_PER_CHILD))
def test_fit_takes_any_settings_and_csv(tmp_path_factory, cases):
    run_child(cases, tmp_path_factory.mktemp("fit"))


@FUZZ
@given(st.lists(st.one_of(fit_cases, configure_cases), min_size=3, max_size=3))
def test_first_call_of_a_process_takes_any_text(tmp_path_factory, cases):
    for case in cases:
        run_child([case], tmp_path_factory.mktemp("first"), first_call=True)
