"""Client: the server's typed interface org.cogniflux.Cogniflux1 (docs/dbus-api.md) for one application,
through plain method calls on the session bus.

A learn is a job: Learn answers with the job's object at once, the job's PropertiesChanged give the
progress and its Finished signal the end. The signals are matched before Learn is called and the job's
State is read after, so a learn that ends at once is not missed. The server's name is watched meanwhile,
so a server that leaves the bus ends the wait at once. The server's errors (org.cogniflux.Cogniflux1.Error.*)
become ServerError with the server's text.

Thinks go, when the server hands one out, on a direct line: a socket of this Client's own to the server, on
which the think requests and their replies pass without the bus daemon (much faster for many small thinks).
A server that refuses the line (--max-lines 0, too many lines open) leaves the thinks on the bus, as does a
line that breaks; the results are the same either way.

One Client per thread; it holds one connection of its own (and its line). Blocking calls only.
"""

import json
import os
import random
import time
from collections import deque, namedtuple

import numpy as np
from jeepney import DBusAddress, HeaderFields, MatchRule, MessageType, new_error, new_method_call
from jeepney.bus_messages import DBus
from jeepney.io.blocking import open_dbus_connection
from jeepney.low_level import MessageFlag

from . import interface, wire
from .errors import (BusError, CognifluxError, CognifluxTimeout, NetworkChanged, ServerError, ServerGone,
                     ServerNotRunning)

DEFAULT_SIGNATURE = "application/x-vnd.cogniflux-python"

# How long the server's message loop is given to answer a call.
_LOOP_ANSWER_WAIT = 30.0
# After the server's name left the bus, its last messages may still be on their way to us.
_SERVER_GONE_GRACE = 0.25
# How long an interrupted learn waits for its job's end after the cancel, and an ended job for its Finished.
_CANCEL_GRACE = 5.0
# A pass's report waits this long at most for the rest of the pass's figures.
_REPORT_QUIET = 0.02

_BUS_DAEMON = DBus()

# The bus's errors that say the server is not there.
_NOT_RUNNING = ("org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner")
# The server's own errors besides org.cogniflux.Cogniflux1.Error.*: memory that ran out.
_SERVER_ERRORS = ("org.freedesktop.DBus.Error.NoMemory",)

Progress = namedtuple("Progress", "pass_number learned patterns seconds error")
Progress.__doc__ = ("A progress report of a learn: the pass just ended, patterns learned in it, of how many, seconds,"
                    " and the pass's mean squared error (None from a server that does not send it).")

class LearnResult(namedtuple("LearnResult", "passes unlearned stopped_at_bound best_pass validation_error "
                             "validation_accuracy", defaults=(None, None, None))):
    """A stored network's training: passes trained, patterns unlearned in the last pass, whether training
    stopped at the bound (keep_unconverged) instead of converging, and for a learn with validation_fraction
    the best pass, its validation error and (for classes) its validation accuracy (None otherwise, and then
    left out of the repr)."""

    __slots__ = ()

    def __repr__(self):
        shown = [f"{name}={value!r}" for name, value in self._asdict().items()
                 if value is not None or name in ("passes", "unlearned", "stopped_at_bound")]
        return f"LearnResult({', '.join(shown)})"


Evaluation = namedtuple("Evaluation", "rows mean_squared_error accuracy log_loss confusion")
Evaluation.__doc__ = ("How a stored network fits a labelled set: the rows, their mean squared error and, when the "
                      "targets are classes, the accuracy, the log-loss and the confusion matrix (an array, a row "
                      "per true class, a column per class the network gave); None for those otherwise.")

Exported = namedtuple("Exported", "network lineage")
Exported.__doc__ = "An exported network: the network file's text and its lineage (a dict)."


def new_request_token():
    """A token that no other request is likely to carry: the process id, the clock and random bits."""
    return f"{os.getpid():x}-{time.time_ns() // 1000:x}-{random.SystemRandom().getrandbits(64):016x}"


def _selector(generation=0, network_id=None, name=None):
    """The a{sv} that names one network: by id or name when given, else by generation."""
    if network_id is not None:
        return {"id": ("s", network_id)}
    if name is not None:
        return {"name": ("s", name)}
    return {"generation": ("i", generation)}


def _output_rows(outputs, rows):
    if len(outputs) % rows != 0:
        raise CognifluxError("the think's outputs are not one whole row per input row")
    return np.array(outputs, dtype=np.float64).reshape(rows, len(outputs) // rows)


def _as_rows(values, what):
    """`values` as a 2-D array of float64 (a 1-D array is one column), checked finite."""
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array (one row per pattern), got {array.ndim} dimensions")
    if array.shape[0] == 0:
        raise ValueError(f"{what} holds no rows")
    if not np.all(np.isfinite(array)):
        row, column = np.argwhere(~np.isfinite(array))[0]
        raise ValueError(f"{what} row {row} column {column} is not a finite number")
    return array



class Client:
    """A client of the server on the session bus, for the application `signature`.

    Making one joins the bus; it exports nothing, and owns the signature's bus name only while it holds a
    direct line (the server ties a line to the name's owner; a Client that finds the name held thinks on
    the bus), so any number of Clients of one signature may run at once. `timeout` bounds each think and
    each request answered at once; a learn waits as long as training takes unless given its own.
    `bus_address` is a D-Bus address; by default the session bus of DBUS_SESSION_BUS_ADDRESS. With
    `direct_line` False the thinks never ask for a direct line.
    """

    def __init__(self, signature=DEFAULT_SIGNATURE, timeout=30.0, bus_address=None, direct_line=True):
        self.signature = signature
        self.timeout = timeout
        # The signature's bus name, held only while a direct line is open.
        self.bus_name = wire.bus_name(signature)
        self._job_signals = deque()    # the signals of learn jobs, oldest first
        self._jobs = {}                # request token -> job path, of this Client's learns not seen ending
        self._server_owner = None      # the server's unique connection name while a request waits
        self._server_left = None       # monotonic time when that connection left the bus
        self._line = None              # the direct line's socket, once the server handed one out
        self._line_wanted = direct_line  # False once refused or broken: the thinks stay on the bus
        self.line_refusal = None       # why the server gave no line, when it refused one
        if bus_address is None and not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise CognifluxError("cannot join the session bus: DBUS_SESSION_BUS_ADDRESS is not set")
        try:
            self._conn = open_dbus_connection(bus_address or "SESSION", enable_fds=True)
        except (OSError, ValueError, KeyError) as error:
            raise CognifluxError(f"cannot join the session bus: {error}") from error
        try:
            rule = MatchRule(type="signal", sender="org.freedesktop.DBus", interface="org.freedesktop.DBus",
                             member="NameOwnerChanged", path="/org/freedesktop/DBus")
            rule.add_arg_condition(0, interface.SERVICE)
            self._match(rule)
        except BaseException:
            self._conn.close()
            raise

    # ---- lifetime

    def close(self):
        """Leaves the bus. The Client cannot be used afterwards."""
        if self._conn is None:
            return
        self._drop_line()
        self._conn.close()
        self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- requests

    def learn(self, X, y, layers, learning_rate=0.5, momentum=0.9, tolerance=0.1, max_passes=None, seed=None,
              tolerated_failures=0, progress=None, keep_unconverged=False, annotations=None, timeout=None,
              error_function=None, output_function=None, bias=False, shuffle=False, validation_fraction=None,
              patience=None, warm_start=None, validation_data=None):
        """Trains a new network on the rows of X (inputs) and y (targets) and stores it as the signature's
        newest. `layers` gives every layer's neurons, input first: layers[0] must be X's width and
        layers[-1] y's (a 1-D y is one target column). `progress`, when given, is called with a Progress
        after training passes (at most about every 50 ms). With `keep_unconverged`, a training that reaches
        `max_passes` or the server's time bound stores what it reached instead of failing. `annotations` is
        a dict of notes kept with the network. Waits up to `timeout` seconds (None: as long as it takes).
        The training settings, sent only when given (docs/dbus-api.md): `error_function` ("squared" or
        "cross_entropy"), `output_function` ("sigmoid" or "softmax"), `bias`, `shuffle`,
        `validation_fraction` with `patience`, and `warm_start` (the generation to start from).
        `validation_data=(X_val, y_val)` gives validation patterns of one's own in place of a fraction
        (training uses all of X and y; `patience` stops on the error of these).

        Returns a LearnResult; raises ServerError with the server's text (a training that did not converge
        carries its passes and unlearned), ValueError for input that cannot be sent. A KeyboardInterrupt,
        or an exception of `progress`, cancels the training (nothing is stored) before it propagates."""
        X = _as_rows(X, "X")
        y = _as_rows(y, "y")
        layers = [int(n) for n in layers]
        if len(layers) < 2:
            raise ValueError("layers needs at least two layers (input and output), such as (2, 4, 1)")
        if X.shape[0] != y.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]}: one target row per input row")
        if layers[0] != X.shape[1]:
            raise ValueError(f"layers[0] is {layers[0]} but X has {X.shape[1]} columns")
        if layers[-1] != y.shape[1]:
            raise ValueError(f"layers[-1] is {layers[-1]} but y has {y.shape[1]} columns")
        if validation_data is not None:
            X_val, y_val = (_as_rows(v, name) for v, name in zip(validation_data, ("validation X", "validation y")))
            if X_val.shape[0] != y_val.shape[0]:
                raise ValueError(f"validation_data has {X_val.shape[0]} input rows but {y_val.shape[0]} target rows")
            if X_val.shape[1] != X.shape[1] or y_val.shape[1] != y.shape[1]:
                raise ValueError(f"validation_data's rows are {X_val.shape[1]} and {y_val.shape[1]} wide; "
                                 f"X and y have {X.shape[1]} and {y.shape[1]} columns")
        token = new_request_token()
        settings = interface.learn_settings(
            layers, learning_rate, momentum, tolerance, max_passes=max_passes, seed=seed,
            tolerated_failures=tolerated_failures, keep_unconverged=keep_unconverged, annotations=annotations,
            error_function=error_function, output_function=output_function, bias=bias, shuffle=shuffle,
            validation_fraction=validation_fraction, patience=patience, warm_start=warm_start, request_token=token,
            validation_inputs=None if validation_data is None else interface.doubles(X_val, "validation X"),
            validation_outputs=None if validation_data is None else interface.doubles(y_val, "validation y"))
        body = (self.signature, settings, interface.doubles(X, "X"), interface.doubles(y, "y"))
        deadline = None if timeout is None else time.monotonic() + timeout
        owner = self._note_server()
        # Every job's signals until Learn names ours, then only ours.
        jobs_rule = MatchRule(type="signal", sender=owner, path_namespace=interface.JOBS_PATH)
        self._match(jobs_rule)
        job_rule = None
        path = None
        try:
            serial = self._send(self._server_call("Learn", "sa{sv}adad", body, owner))
            try:
                path = self._answer(self._await(serial, _LOOP_ANSWER_WAIT if timeout is None
                                                else min(timeout, _LOOP_ANSWER_WAIT)), owner)[0]
            except (CognifluxError, ValueError):
                raise
            except BaseException:
                # An interrupt before Learn answered: its answer names the job to cancel.
                answer = self._await_quietly(serial, _CANCEL_GRACE)
                if answer is not None and answer.header.message_type == MessageType.method_return:
                    self._cancel_interrupted(owner, answer.body[0])
                raise
            self._jobs[token] = path
            try:
                job_rule = MatchRule(type="signal", sender=owner, path=path)
                self._match(job_rule)
                self._unmatch(jobs_rule)
                jobs_rule = None
                result = self._follow_job(owner, path, deadline, progress)
            except CognifluxError:
                raise
            except BaseException:
                # An interrupt, or an exception of the progress callback: the training would go on
                # without its client.
                self._cancel_interrupted(owner, path)
                raise
        finally:
            for rule in (jobs_rule, job_rule):
                if rule is not None:
                    self._unmatch_quietly(rule)
            self._job_signals.clear()
        self._jobs.pop(token, None)
        return self._learn_result(result, validation_fraction is not None or validation_data is not None)

    def evaluate(self, X, y, generation=0, expect_file=None):
        """Measures the signature's network of `generation` on the rows of X against their targets y (a 1-D y
        is one target column), on the server: returns an Evaluation. The targets are classes when every row
        is one-hot (or, for one column, 0 or 1). With `expect_file`, an evaluation answered by another
        network raises NetworkChanged, as for think."""
        X = _as_rows(X, "X")
        y = _as_rows(y, "y")
        if X.shape[0] != y.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]}: one target row per input row")
        inputs, outputs = interface.doubles(X, "X"), interface.doubles(y, "y")
        result = interface.plain(self._on_expected_file(generation, expect_file, lambda: self._typed(
            "Evaluate", "siadad", (self.signature, generation, inputs, outputs), timeout=self.timeout)[0]))
        classes = result.get("classes")
        if classes is None:
            return Evaluation(result.get("rows"), result.get("mean_squared_error"), None, None, None)
        cells = result.get("confusion", [])
        if len(cells) != classes * classes:
            raise CognifluxError("the evaluate result's confusion matrix is not classes x classes")
        return Evaluation(result.get("rows"), result.get("mean_squared_error"), result.get("accuracy"),
                          result.get("log_loss"), np.array(cells, dtype=np.int64).reshape(classes, classes))

    def think(self, X, generation=0, expect_file=None, name=None):
        """Runs the signature's network of `generation` (0 the newest, -1 to -4 older ones), or the one `name`
        names (tag), on the rows of X; returns an array of one output row per input row. With `expect_file`
        (the "file" that networks() gives), a think answered by another network raises NetworkChanged: the
        generation moved between the look-up and the think. A name is found where it stands now."""
        if name is not None and (generation != 0 or expect_file is not None):
            raise ValueError("a think names its network by generation or by name, not both")
        X = _as_rows(X, "X")
        interface.check_size(X, "the think")  # the bus's limit either way, so a think never depends on the way
        token = new_request_token()
        m = wire.Message(wire.THINK)
        m.add_string("signature_app", self.signature)
        if name is None:
            m.add_int32("generation", generation)
        else:
            m.add_string("network_name", name)
        for row in X:
            m.add_doubles("input_values", row)
        m.add_bool("packed", True)
        m.add_string("request_token", token)
        if expect_file is not None:
            m.add_bool("with_file", True)
        reply = self._think_on_line(m, token)
        if reply is None and name is not None:
            (outputs,) = self._typed("ThinkNetwork", "sa{sv}ad",
                                     (self.signature, _selector(name=name), interface.doubles(X, "the think")),
                                     timeout=self.timeout)
            return _output_rows(outputs, X.shape[0])
        if reply is None:
            return self._think_on_bus(interface.doubles(X, "the think"), X.shape[0], generation, expect_file)
        if reply.what != wire.THINK_REPLY:
            raise CognifluxError(f"the server sent an unexpected reply {wire.code_text(reply.what)} to a think")
        answered = reply.string("file")
        if expect_file is not None and answered is not None and answered != expect_file:
            raise NetworkChanged(expect_file, answered)
        schemes = reply.int32("Number_Scheme")
        outputs = reply.int32("Output_Neurons")
        items = reply.items("IThink", wire.DBLE)
        if schemes != X.shape[0] or len(items) != schemes or any(len(item) != 8 * outputs for item in items):
            raise CognifluxError("the think reply does not hold one packed output row per input row")
        return np.frombuffer(b"".join(items), dtype=wire.DOUBLE).reshape(schemes, outputs).astype(np.float64)

    def networks(self):
        """The signature's stored networks, newest first: one dict per network (generation, file, created,
        the lineage's members, size_bytes)."""
        (infos,) = self._typed("ListNetworks", "s", (self.signature,))
        return [interface.listing_of(info) for info in infos]

    def export(self, generation=0):
        """The network of `generation` as an Exported (its file text and its lineage, curve included)."""
        (text,) = self._typed("ExportNetwork", "si", (self.signature, generation))
        try:
            network, lineage = interface.read_export_file(text)
        except ValueError as error:
            raise CognifluxError(f"the server's export does not read: {error}") from None
        return Exported(network, lineage)

    def import_network(self, network, lineage=None):
        """Stores a network file's text (or an Exported) as the signature's newest network."""
        if isinstance(network, Exported):
            network, lineage = network.network, network.lineage if lineage is None else lineage
        self._typed("ImportNetwork", "ss", (self.signature, interface.make_export_file(network, lineage)))

    def remove(self, generation):
        """Removes the network of `generation`; the older ones move up one generation."""
        self._typed("RemoveNetwork", "si", (self.signature, generation))

    def tag(self, name, generation=0, network_id=None):
        """Gives the network of `generation` (or of `network_id`) the name `name`, taking it from the network
        that had it; returns that network's id, or "" when the name is new. A named network never ages out."""
        (moved_from,) = self._typed("TagNetwork", "ssa{sv}",
                                    (self.signature, name, _selector(generation=generation, network_id=network_id)))
        return moved_from

    def untag(self, name):
        """Takes the name `name` away; its network stays."""
        self._typed("UntagNetwork", "ss", (self.signature, name))

    def pin(self, generation=0, network_id=None, name=None, pinned=True):
        """Pins (or, with pinned=False, unpins) the network of `generation`, `network_id` or `name`. A pinned
        network never ages out."""
        self._typed("PinNetwork", "sa{sv}b",
                    (self.signature, _selector(generation=generation, network_id=network_id, name=name), pinned))

    def cancel(self, token=None):
        """Cancels the signature's learns, or only the one of `token` (a learn of this Client's that has not
        ended when it returned, one that timed out say); returns how many."""
        if token is None:
            return self._typed("CancelLearns", "s", (self.signature,))[0]
        path = self._jobs.get(token)
        if path is None:
            return 0
        try:
            state = interface.plain(self._typed("Get", "ss", (interface.LEARN_INTERFACE, "State"), path=path,
                                                interface_name=interface.PROPERTIES)[0])
        except BusError:  # the job's object has gone: it ended long ago
            state = "finished"
        if state in interface.ENDED_STATES:
            del self._jobs[token]
            return 0
        self._typed("Cancel", "", (), path=path, interface_name=interface.LEARN_INTERFACE)
        return 1

    def status(self):
        """What the server is doing: its status object (version, uptime_seconds, running, ...) as a dict."""
        m = wire.Message(wire.STATUS)
        m.add_string("signature_app", self.signature)
        m.add_string("request_token", new_request_token())
        owner = self._note_server()
        call = new_method_call(DBusAddress("/", bus_name=owner, interface=wire.INTERFACE), wire.METHOD,
                               wire.BODY_SIGNATURE, m.body())
        reply = wire.Message.from_body(self._answer(self._call(call, min(self.timeout, _LOOP_ANSWER_WAIT)), owner))
        if reply.what == wire.ERROR_REPLY:
            raise ServerError(reply.string("CognfluxErr", "(an error reply without its text)"))
        if reply.what != wire.STATUS_REPLY:
            raise CognifluxError(f"the server answered {wire.code_text(reply.what)} instead of "
                                 f"{wire.code_text(wire.STATUS_REPLY)}")
        return json.loads(reply.string("status"))

    # ---- the typed calls

    def _typed(self, member, signature, body, path=interface.OBJECT_PATH, interface_name=interface.INTERFACE,
               timeout=None):
        """Calls `member` of the server's typed interface (or of `interface_name` at `path`) and gives the
        body of its answer, waiting `timeout` seconds (by default the Client's, at most the loop's answer
        time); the server's errors raised as the package's exceptions."""
        owner = self._note_server()
        call = new_method_call(DBusAddress(path, bus_name=owner, interface=interface_name), member, signature, body)
        wait = min(self.timeout, _LOOP_ANSWER_WAIT) if timeout is None else timeout
        return self._answer(self._call(call, wait), owner)

    def _server_call(self, member, signature, body, owner):
        return new_method_call(DBusAddress(interface.OBJECT_PATH, bus_name=owner, interface=interface.INTERFACE),
                               member, signature, body)

    def _note_server(self):
        """The server's unique name, noted so that its leaving the bus afterwards is seen; ServerNotRunning
        when nothing owns the typed interface's name."""
        owner = self._server_owner_now()
        if owner is None:
            raise ServerNotRunning(f"the server is not running: nothing owns {interface.SERVICE} on the bus "
                                   f"(start cogniflux-server first)")
        self._server_owner, self._server_left = owner, None
        return owner

    def _answer(self, reply, owner):
        """The body of a method's answer, or its error raised: the server's own errors as ServerError with
        the server's text, a server that is not there as ServerNotRunning or ServerGone, any other as
        BusError."""
        if reply.header.message_type != MessageType.error:
            return reply.body
        name = reply.header.fields.get(HeaderFields.error_name, "")
        text = reply.body[0] if reply.body and isinstance(reply.body[0], str) else ""
        if name.startswith(interface.ERROR_PREFIX) or name in _SERVER_ERRORS:
            raise ServerError(text or "(an error without its text)", error_name=name)
        if name in _NOT_RUNNING:
            raise ServerNotRunning("the server is not running: " + text)
        # The daemon answers NoReply for a server that leaves before answering; its NameOwnerChanged may
        # come after this error.
        if name == "org.freedesktop.DBus.Error.NoReply" and (self._server_left is not None
                                                              or self._server_owner_now() != owner):
            raise ServerGone("the server left the bus before it answered")
        raise BusError(name, text)

    # ---- a learn's job

    def _follow_job(self, owner, path, deadline, progress):
        """Reads the job's signals until its Finished; gives its result. Progress comes from its
        PropertiesChanged, one report per new pass."""
        properties = interface.plain(self._answer(self._call(
            new_method_call(DBusAddress(path, bus_name=owner, interface=interface.PROPERTIES), "GetAll", "s",
                            (interface.LEARN_INTERFACE,)), _LOOP_ANSWER_WAIT), owner)[0])
        patterns = properties.get("Patterns")
        # The job ended before the read: its Finished is on its way, if it has not come already.
        ended_at = time.monotonic() if properties.get("State") in interface.ENDED_STATES else None
        current = dict(properties)  # a signal names only the properties that changed
        reported = 0
        pending_since = None  # when a new pass came whose report waits for the rest of its figures

        def report():
            nonlocal reported, pending_since
            pending_since = None
            reported = current["Pass"]
            progress(Progress(reported, current.get("Learned"), patterns, current.get("Seconds"),
                              current.get("Error")))

        while True:
            while self._job_signals:
                signal = self._job_signals.popleft()
                fields = signal.header.fields
                if fields.get(HeaderFields.path) != path:
                    continue  # another job's, sent before our rule narrowed
                member = fields.get(HeaderFields.member)
                if member == "Finished" and fields.get(HeaderFields.interface) == interface.LEARN_INTERFACE:
                    if pending_since is not None:
                        report()
                    return interface.plain(signal.body[0])
                if member != "PropertiesChanged" or signal.body[0] != interface.LEARN_INTERFACE:
                    continue
                changed = interface.plain(signal.body[1])
                if pending_since is not None and changed.get("Pass", 0) > current["Pass"]:
                    report()  # the next pass began before the last one's Seconds came
                current.update(changed)
                if progress is not None and current.get("Pass", 0) > reported and pending_since is None:
                    pending_since = time.monotonic()
                # A pass's figures change together, Seconds last; they may come in one signal or in several.
                if pending_since is not None and "Seconds" in changed:
                    report()
            now = time.monotonic()
            if pending_since is not None and now - pending_since >= _REPORT_QUIET:
                report()
            if self._server_left is not None and now - self._server_left >= _SERVER_GONE_GRACE:
                raise ServerGone("the server left the bus before it replied")
            if ended_at is not None and now - ended_at >= _CANCEL_GRACE:
                raise CognifluxError(f"the learn's job {path} ended {properties.get('State')} but its Finished "
                                     "signal did not come")
            if deadline is not None and now >= deadline:
                raise CognifluxTimeout("no reply from the server in time")
            wait = [limit for limit in (None if deadline is None else deadline - now,
                                        None if self._server_left is None else _SERVER_GONE_GRACE,
                                        None if ended_at is None else _CANCEL_GRACE,
                                        None if pending_since is None else _REPORT_QUIET) if limit is not None]
            self._receive(min(wait) if wait else None)

    def _learn_result(self, result, validation):
        """The LearnResult of a job's Finished, or its failure raised as ServerError with the server's text.
        The validation figures are in the network's lineage, read when the learn held patterns out."""
        if result.get("state") != "finished":
            name = result.get("error_name", "")
            converged_not = name == interface.ERROR_PREFIX + "NotConverged"
            raise ServerError(result.get("message") or "(an error without its text)",
                              result.get("passes") if converged_not else None,
                              result.get("unlearned") if converged_not else None, error_name=name)
        best_pass = validation_error = validation_accuracy = None
        if validation and result.get("file"):
            lineage = self._lineage_of_file(result["file"])
            best_pass, validation_error, validation_accuracy = (
                lineage.get(key) for key in ("best_pass", "validation_error", "validation_accuracy"))
        return LearnResult(result.get("passes"), result.get("unlearned"), result.get("result") not in (None, "OK"),
                           best_pass, validation_error, validation_accuracy)

    def _lineage_of_file(self, file):
        """The lineage of the stored network of `file`, {} when it is not stored any more."""
        for listed in self.networks():
            if listed["file"] == file:
                try:
                    lineage = self.export(listed["generation"]).lineage or {}
                except ServerError:
                    return {}
                # Exported by generation: the same network only while that generation is still the file.
                return lineage if self._file_at(listed["generation"]) == file else {}
        return {}

    def _cancel_interrupted(self, owner, path):
        """Cancels the job at `path` and waits a moment for its end."""
        try:
            self._answer(self._call(new_method_call(DBusAddress(path, bus_name=owner,
                                                                interface=interface.LEARN_INTERFACE), "Cancel"),
                                    _LOOP_ANSWER_WAIT), owner)
            self._follow_job(owner, path, time.monotonic() + _CANCEL_GRACE, None)
        except CognifluxError:
            pass

    # ---- a think or an evaluate on the bus

    def _think_on_bus(self, inputs, rows, generation, expect_file):
        (outputs,) = self._on_expected_file(generation, expect_file, lambda: self._typed(
            "Think", "siad", (self.signature, generation, inputs), timeout=self.timeout))
        return _output_rows(outputs, rows)

    def _on_expected_file(self, generation, expect_file, run):
        """What `run` (a think or an evaluate of the network of `generation`) gives. With `expect_file`, the
        typed calls name no network: the generation is looked up before and after, and `run` ran on that
        file only when both are it (a file name never comes back), else NetworkChanged."""
        if expect_file is not None:
            before = self._file_at(generation)
            if before is not None and before != expect_file:
                raise NetworkChanged(expect_file, before)
        answer = run()
        if expect_file is not None:
            after = self._file_at(generation)
            if after != expect_file:
                raise NetworkChanged(expect_file, after)
        return answer

    def _file_at(self, generation):
        """The file of the signature's network of `generation`; None when there is none."""
        try:
            (info,) = self._typed("DescribeNetwork", "si", (self.signature, generation))
        except ServerError as error:
            if error.error_name == interface.ERROR_PREFIX + "NotFound":
                return None
            raise
        return interface.plain(info).get("file")

    # ---- the direct line

    def _think_on_line(self, request, token):
        """Sends a think on the direct line (asking for one first) and gives its reply, or raises ServerError
        for an error reply; None when the think is to go on the bus: no line, or a line that broke before
        the reply came (a think changes nothing, so it may be sent again)."""
        if self._line is None and self._line_wanted:
            self._open_line()
        if self._line is None:
            return None
        deadline = time.monotonic() + self.timeout
        try:
            self._line.settimeout(self.timeout)
            self._line.sendall(request.frame())
            while True:
                header = self._read_line(wire.LINE_HEADER.size, deadline)
                reply = wire.Message.from_frame_body(self._read_line(wire.Message.body_length(header), deadline))
                if reply.string("request_token") == token:
                    break
        except TimeoutError:
            # Its reply may still come, perhaps halfway through a frame: the next think asks for a new line.
            self._drop_line()
            raise CognifluxTimeout("no reply from the server in time") from None
        except (OSError, ValueError, EOFError):
            self._drop_line()
            self._line_wanted = False
            return None
        except BaseException:
            self._drop_line()  # interrupted, perhaps in the middle of a frame
            raise
        if reply.what == wire.ERROR_REPLY:
            raise ServerError(reply.string("CognfluxErr", "(an error reply without its text)"))
        return reply

    def _read_line(self, size, deadline):
        chunks = []
        while size > 0:
            self._line.settimeout(max(0.001, deadline - time.monotonic()))
            chunk = self._line.recv(min(size, 1 << 20))
            if not chunk:
                raise EOFError("the server closed the direct line")
            chunks.append(chunk)
            size -= len(chunk)
        return b"".join(chunks)

    def _open_line(self):
        """Asks the server for a direct line (the typed OpenLine, which needs no bus name); on a refusal the
        thinks stay on the bus, and line_refusal says why."""
        self._line_wanted = False
        try:
            (line,) = self._typed("OpenLine", "s", (self.signature,))
        except ServerNotRunning:
            return  # the bus think that follows says the server is not running
        except (ServerError, BusError) as error:
            self.line_refusal = error.text or str(error)
            return
        self._line = line.to_socket()
        self._line_wanted = True

    def _drop_line(self):
        if self._line is not None:
            self._line.close()
            self._line = None

    # ---- the connection

    def _server_owner_now(self):
        reply = self._call(_BUS_DAEMON.GetNameOwner(interface.SERVICE), _LOOP_ANSWER_WAIT)
        if reply.header.message_type == MessageType.error:
            return None
        return reply.body[0]

    def _match(self, rule):
        reply = self._call(_BUS_DAEMON.AddMatch(rule), _LOOP_ANSWER_WAIT)
        if reply.header.message_type == MessageType.error:
            raise BusError(reply.header.fields.get(HeaderFields.error_name, ""), str(reply.body))

    def _unmatch(self, rule):
        self._call(_BUS_DAEMON.RemoveMatch(rule), _LOOP_ANSWER_WAIT)

    def _unmatch_quietly(self, rule):
        try:
            self._unmatch(rule)
        except CognifluxError:
            pass  # a closed connection takes its rules with it

    def _call(self, call, timeout):
        """Sends a method call and reads the connection until its answer, dispatching what comes first."""
        return self._await(self._send(call), timeout, call)

    def _send(self, call):
        if self._conn is None:
            raise CognifluxError("the client is closed")
        serial = next(self._conn.outgoing_serial)
        try:
            self._conn.send(call, serial=serial)
        except OSError as error:
            raise CognifluxError(f"the connection to the bus failed: {error}") from error
        return serial

    def _await(self, serial, timeout, call=None):
        """Reads the connection until the answer to the call of `serial`, dispatching what comes first."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                message = self._conn.receive(timeout=max(0.0, deadline - time.monotonic()))
                if message.header.fields.get(HeaderFields.reply_serial) == serial:
                    return message
                self._dispatch(message)
        except TimeoutError:
            what = "the call" if call is None else call.header.fields.get(HeaderFields.member)
            raise CognifluxTimeout(f"no answer to {what} within {timeout:g} s") from None
        except OSError as error:
            raise CognifluxError(f"the connection to the bus failed: {error}") from error

    def _await_quietly(self, serial, timeout):
        """The answer to the call of `serial` within `timeout`, or None."""
        try:
            return self._await(serial, timeout)
        except CognifluxError:
            return None

    def _receive(self, timeout):
        """Reads and dispatches one message, or nothing within `timeout` seconds (None: no bound)."""
        try:
            self._dispatch(self._conn.receive(timeout=timeout))
        except TimeoutError:
            pass
        except OSError as error:
            raise CognifluxError(f"the connection to the bus failed: {error}") from error

    def _dispatch(self, message):
        """Handles a message that is not the answer being waited for: the signals of the server's name and
        of learn jobs, and any call that waits for an answer (answered with an error)."""
        header = message.header
        fields = header.fields
        if header.message_type == MessageType.signal:
            sender = fields.get(HeaderFields.sender)
            if sender == "org.freedesktop.DBus" and fields.get(HeaderFields.member) == "NameOwnerChanged":
                name, old_owner, _ = message.body
                if name == interface.SERVICE and old_owner and old_owner == self._server_owner:
                    self._server_left = time.monotonic()
            elif sender == self._server_owner and str(fields.get(HeaderFields.path, "")).startswith(
                    interface.JOBS_PATH + "/"):
                self._job_signals.append(message)
            return
        if header.message_type == MessageType.method_call and not header.flags & MessageFlag.no_reply_expected:
            self._conn.send(new_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "s",
                                      ("this client answers no calls: it calls the server's typed interface",)))
