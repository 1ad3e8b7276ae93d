"""The samples of a leaf as counts at its distinct times, which is all that its Kaplan–Meier
curve, its confidence band, its numbers at risk and the log-rank tests need.

A fitted tree keeps these counts for every leaf instead of its training rows, so that a saved or
pickled tree describes its leaves without holding a single patient's row.
"""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True, eq=False)
class LeafCounts:
    """Events and censorings of one leaf's samples at each of its distinct times.

    Attributes
    ----------
    times : ndarray of float, increasing
        The distinct times of the leaf's samples.
    events : ndarray of int
        Samples with an event at each time.
    censored : ndarray of int
        Samples censored at each time.
    """

    times: np.ndarray
    events: np.ndarray
    censored: np.ndarray

    @classmethod
    def of(cls, event, time):
        """The counts of the samples (event, time)."""
        event = np.asarray(event, dtype=bool)
        time = np.asarray(time, dtype=float)
        times, position = np.unique(time, return_inverse=True)
        position = position.reshape(-1)
        events = np.bincount(position, weights=event, minlength=times.size).astype(np.int64)
        leaving = np.bincount(position, minlength=times.size).astype(np.int64)
        return cls(times, events, leaving - events)

    @classmethod
    def from_dict(cls, data):
        """Counts from ``to_dict``'s output."""
        return cls(np.array(data["times"], dtype=float), np.array(data["events"], dtype=np.int64),
                   np.array(data["censored"], dtype=np.int64))

    def to_dict(self):
        """The counts as JSON-compatible lists, with the numbers at risk for readers of the file."""
        return {"times": self.times.tolist(), "at_risk": self.at_risk.tolist(), "events": self.events.tolist(),
                "censored": self.censored.tolist()}

    @property
    def n_samples(self):
        return int(self.events.sum() + self.censored.sum())

    @property
    def n_events(self):
        return int(self.events.sum())

    @property
    def at_risk(self):
        """Samples still under observation just before each time."""
        leaving = self.events + self.censored
        return self.n_samples - np.concatenate(([0], np.cumsum(leaving)[:-1])).astype(np.int64)

    def at_risk_at(self, times):
        """Samples whose time is at or after each of ``times``."""
        leaving = np.concatenate(([0], np.cumsum(self.events + self.censored)))
        return self.n_samples - leaving[np.searchsorted(self.times, np.asarray(times, dtype=float), side="left")]

    def weighted_samples(self):
        """(time, event, weight): one entry per time and outcome that occurs, weighted by how many
        samples share it, the form in which lifelines takes aggregated data."""
        has_events, has_censored = self.events > 0, self.censored > 0
        time = np.concatenate((self.times[has_events], self.times[has_censored]))
        event = np.concatenate((np.ones(has_events.sum(), bool), np.zeros(has_censored.sum(), bool)))
        weight = np.concatenate((self.events[has_events], self.censored[has_censored]))
        order = np.argsort(time, kind="stable")
        return time[order], event[order], weight[order]

    def event_samples(self):
        """(event, time) of the samples, one entry each, in order of time."""
        time, event, weight = self.weighted_samples()
        return np.repeat(event, weight), np.repeat(time, weight)
