"""Building the structured survival target ``y``."""

import numpy as np

from ._validation import check_event, check_time


class Surv:
    """Factory of structured arrays with two fields: the event indicator (bool) and the time."""

    @staticmethod
    def from_arrays(event, time, name_event="event", name_time="time"):
        """``y`` from an event indicator (booleans or 0/1) and the times of event or censoring."""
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
        """``y`` from the columns ``event`` and ``time`` of a DataFrame."""
        for column in (event, time):
            if column not in data.columns:
                raise ValueError(f"the DataFrame has no column {column!r}")
        return Surv.from_arrays(data[event].to_numpy(), data[time].to_numpy(), str(event), str(time))
