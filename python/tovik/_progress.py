"""What a fit shows while it runs, and how Ctrl-C stops it.

The native trainer calls a progress function a few times a second during its search, on the thread that
called ``fit`` and holding the interpreter's lock; a true return value stops the search as the time
limit does. ``SearchProgress`` is that function: it draws a one-line display on ``sys.stdout`` and
asks the search to stop once Ctrl-C has been pressed.
"""

import contextlib
import math
import signal
import sys
import threading

# Searches shorter than this end without a display: a line that flashes by tells nothing.
DISPLAY_DELAY = 1.5
BAR_WIDTH = 20


def show_progress(verbose):
    """Whether a fit with this ``verbose`` value draws the progress line: always from level 1 on,
    never at 0, and when standard output is a terminal at None."""
    if verbose is None:
        isatty = getattr(sys.stdout, "isatty", None)
        return bool(isatty and isatty())
    return verbose >= 1


class SearchProgress:
    """The trainer's progress function: draws the bounds of the search and stops it on an interrupt.

    Parameters
    ----------
    shown : bool
        Draw the progress line (once the search has run ``DISPLAY_DELAY`` seconds).
    """

    def __init__(self, shown):
        self.shown = shown
        self.interrupted = False
        self._width = 0

    def __call__(self, elapsed, lower_bound, upper_bound):
        if self.shown and elapsed >= DISPLAY_DELAY:
            self._draw(progress_line(elapsed, lower_bound, upper_bound))
        return self.interrupted

    def interrupt(self, signum=None, frame=None):
        """Ask the search to stop at its next call; usable as a signal handler."""
        self.interrupted = True

    def close(self):
        """End the line, if one was drawn, so that later output starts on a line of its own."""
        if self._width:
            self._write("\n")
            self._width = 0

    def _draw(self, line):
        # pad over the rest of a longer earlier line
        self._write("\r" + line.ljust(self._width))
        self._width = max(self._width, len(line))

    def _write(self, text):
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except (OSError, ValueError):  # a closed or broken stream: the fit goes on without a display
            self.shown = False


def progress_line(elapsed, lower_bound, upper_bound):
    """One line: a bar of how far the lower bound has come towards the upper bound, the time and the
    bounds with their gap."""
    if math.isfinite(upper_bound) and upper_bound > 0:
        filled = round(BAR_WIDTH * min(max(lower_bound / upper_bound, 0.0), 1.0))
        upper, gap = f"{upper_bound:.6g}", f"{max(upper_bound - lower_bound, 0.0):.3g}"
    else:
        filled, upper, gap = 0, "none yet", "-"
    bar = "#" * filled + "." * (BAR_WIDTH - filled)
    return f"[{bar}] {elapsed:6.1f} s  lower bound {lower_bound:.6g}  upper bound {upper}  gap {gap}"


@contextlib.contextmanager
def interrupts_to(progress):
    """Within the block, Ctrl-C (SIGINT) only asks ``progress`` to stop the search; the previous
    handler is back afterwards. Signal handlers can only be set on the main thread: elsewhere
    nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, progress.interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
