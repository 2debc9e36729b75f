"""The exceptions of the client. Every one is a CognifluxError."""


class CognifluxError(Exception):
    """Base of the client's errors."""


class ServerError(CognifluxError):
    """The server refused or failed a request; `text` is the server's text as it came, `error_name` the
    D-Bus error it came as (org.cogniflux.Cogniflux1.Error.NotFound, ...; None on a direct line).

    `passes` and `unlearned` are set for a training that did not converge."""

    def __init__(self, text, passes=None, unlearned=None, error_name=None):
        super().__init__(text)
        self.text = text
        self.passes = passes
        self.unlearned = unlearned
        self.error_name = error_name


class ServerNotRunning(CognifluxError):
    """Nothing owns the server's bus name (org.cogniflux.Cogniflux1)."""


class ServerGone(CognifluxError):
    """The server left the bus while a request waited for its reply."""


class BusError(CognifluxError):
    """The bus refused a call; `name` is the D-Bus error name."""

    def __init__(self, name, text):
        super().__init__(f"{name}: {text}" if text else name)
        self.name = name
        self.text = text


class NetworkChanged(CognifluxError):
    """A think asked to run on one stored network (by its file) was answered by another: a learn, import or
    remove of the signature landed in between. `expected` and `answered` are the two files."""

    def __init__(self, expected, answered):
        super().__init__(f"the think ran on network {answered!r}, not on {expected!r}: the signature's networks "
                         "changed in between")
        self.expected = expected
        self.answered = answered


class CognifluxTimeout(CognifluxError, TimeoutError):
    """Something did not happen in the time given."""
