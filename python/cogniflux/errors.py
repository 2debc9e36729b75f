"""The exceptions of the client. Every one is a CognifluxError."""


class CognifluxError(Exception):
    """Base of the client's errors."""


class ServerError(CognifluxError):
    """The server answered with an error reply ('boko'); `text` is its "CognfluxErr" as it came.

    `passes` and `unlearned` are set when the reply carries them (a training that did not converge)."""

    def __init__(self, text, passes=None, unlearned=None):
        super().__init__(text)
        self.text = text
        self.passes = passes
        self.unlearned = unlearned


class ServerNotRunning(CognifluxError):
    """Nothing owns the server's bus name."""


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
