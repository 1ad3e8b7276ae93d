"""Building the structured survival target ``y``."""

import numpy as np

from ._validation import check_event, check_time


class Surv:
    """Factory of the structured survival target ``y``: the event indicator (bool), then the time."""

    @staticmethod
    def from_arrays(event, time, name_event="event", name_time="time"):
        """``y`` from an event indicator and the times of event or censoring.

        Parameters
        ----------
        event : array-like of shape (n_samples,)
            True (or 1) for an event, False (or 0) for a censored time.
        time : array-like of shape (n_samples,)
            Times of event or censoring: finite and >= 0.
        name_event, name_time : str, default="event", "time"
            Names of the two fields.

        Returns
        -------
        y : structured ndarray of shape (n_samples,)
            Fields ``name_event`` (bool) and ``name_time`` (float).
        """
        event = check_event(event, name_event)
        time = check_time(time, name_time)
        if event.size != time.size:
            raise ValueError(f"{name_event} has {event.size} values but {name_time} has {time.size}")
        if name_event == name_time:
            raise ValueError(f"the two fields need different names; both are {name_event!r}")
        y = np.empty(event.size, dtype=[(name_event, bool), (name_time, float)])
        y[name_event] = event
        y[name_time] = time
        return y

    @staticmethod
    def from_dataframe(event, time, data):
        """``y`` from two columns of a DataFrame.

        Parameters
        ----------
        event : str
            The column of the event indicator; it names the first field.
        time : str
            The column of the times; it names the second field.
        data : DataFrame
            The table holding both.

        Returns
        -------
        y : structured ndarray of shape (n_samples,)
            As ``from_arrays`` makes it.
        """
        for column in (event, time):
            if column not in data.columns:
                raise ValueError(f"the DataFrame has no column {column!r}")
        return Surv.from_arrays(data[event].to_numpy(), data[time].to_numpy(), str(event), str(time))
