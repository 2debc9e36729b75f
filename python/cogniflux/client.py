"""Client: one application of a signature on the session bus, which sends requests to the server and waits
for the replies addressed to it.

The server acknowledges a learn or think request at once ('rslt') and sends its real reply later, as a new
call of Deliver to the application that owns the bus name of the request's "signature_app". A Client
therefore owns that name (waiting in the name's queue while another process holds it), exports Deliver at
"/", and reads its connection until the reply carrying the request's token arrives. It watches the server's
name meanwhile, so a server that leaves the bus ends the wait at once, and passes on to the server the
requests that only the name's owner may make when another process of the signature (`cogniflux cancel`)
sends them to it.

Thinks go, when the server hands one out, on a direct line: a socket of this Client's own to the server, on
which the think requests and their replies pass without the bus daemon (much faster for many small thinks).
A server that refuses the line (an older one, --max-lines 0, too many lines open) leaves the thinks on the
bus, as does a line that breaks; the results are the same either way.

One Client per thread; it holds one connection of its own (and its line). Blocking calls only.
"""

import json
import os
import random
import socket
import struct
import time
from collections import deque, namedtuple

import numpy as np
from jeepney import DBusAddress, HeaderFields, MatchRule, MessageType, new_error, new_method_call, new_method_return
from jeepney.bus_messages import DBus
from jeepney.io.blocking import open_dbus_connection
from jeepney.low_level import MessageFlag

from . import wire
from .errors import (BusError, CognifluxError, CognifluxTimeout, NetworkChanged, ServerError, ServerGone,
                     ServerNotRunning)

DEFAULT_SIGNATURE = "application/x-vnd.cogniflux-python"

# RequestName's answers (the flags sent are 0: queue behind the owner, never replace it).
_PRIMARY_OWNER = 1
_IN_QUEUE = 2
_ALREADY_OWNER = 4

# How long the server's message loop is given to answer a synchronous call.
_LOOP_ANSWER_WAIT = 30.0
# After the server's name left the bus, its last reply may still be on its way to us.
_SERVER_GONE_GRACE = 0.25
# How long an interrupted learn waits for the server's answer to its cancel.
_CANCEL_GRACE = 5.0

_BUS_DAEMON = DBus()

# The requests the server answers only to the owner of the signature's name: another process of the
# signature (such as `cogniflux cancel`) sends them to the owner, which passes them on while it waits for
# a reply of its own.
_RELAYED = (wire.CANCEL, wire.LIST, wire.EXPORT, wire.IMPORT, wire.REMOVE)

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
    """A client application on the session bus, registered under `signature`.

    Making one joins the bus and takes the signature's bus name; while another process holds it the
    constructor waits, and raises CognifluxTimeout after `timeout` seconds. `timeout` also bounds each think
    and each request answered at once; a learn waits as long as training takes unless given its own.
    `bus_address` is a D-Bus address; by default the session bus of DBUS_SESSION_BUS_ADDRESS. With
    `direct_line` False the thinks never ask for a direct line.
    """

    def __init__(self, signature=DEFAULT_SIGNATURE, timeout=30.0, bus_address=None, direct_line=True):
        self.signature = signature
        self.timeout = timeout
        self.bus_name = wire.bus_name(signature)
        self._server_name = wire.bus_name(wire.SERVER_SIGNATURE)
        self._inbox = deque()          # Deliver calls that came for us, oldest first
        self._relays = deque()         # owner-only requests of other processes of the signature, to pass on
        self._server_owner = None      # the server's unique connection name while a request waits
        self._server_left = None       # monotonic time when that connection left the bus
        self._name_acquired = False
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
            self._watch_server()
            self._take_name()
        except BaseException:
            self._conn.close()
            raise

    # ---- lifetime

    def close(self):
        """Gives the bus name back and leaves the bus. The Client cannot be used afterwards."""
        if self._conn is None:
            return
        self._drop_line()
        try:
            self._conn.send(_BUS_DAEMON.ReleaseName(self.bus_name))
        except OSError:
            pass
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
        The training fields, sent only when given (docs/protocol.md): `error_function` ("squared" or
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
        m = wire.Message(wire.LEARN)
        m.add_string("signature_app", self.signature)
        m.add_doubles("learning_rate", [learning_rate])
        m.add_doubles("momentum_term", [momentum])
        m.add_doubles("tolerance", [tolerance])
        for n in layers:
            m.add_int32("neurons_in_layer", n)
        for row in X:
            m.add_doubles("input_values", row)
        for row in y:
            m.add_doubles("output_values", row)
        if max_passes is not None:
            m.add_int32("max_passes", max_passes)
        if seed is not None:
            m.add_int32("random_seed", seed)
        if tolerated_failures:
            m.add_int32("tolerated_failures", tolerated_failures)
        if progress is not None:
            m.add_int32("progress_interval", 50)
            m.add_bool("progress_error", True)
        if keep_unconverged:
            m.add_bool("keep_unconverged", True)
        for key, value in (annotations or {}).items():
            m.add_string("annotations", f"{key}={value}")
        if error_function is not None:
            m.add_string("error_function", error_function)
        if output_function is not None:
            m.add_string("output_function", output_function)
        if bias:
            m.add_bool("bias", True)
        if shuffle:
            m.add_bool("shuffle", True)
        if validation_fraction is not None:
            m.add_doubles("validation_fraction", [validation_fraction])
        if patience is not None:
            m.add_int32("patience", patience)
        if warm_start is not None:
            m.add_int32("warm_start", warm_start)
        if validation_data is not None:
            for row in X_val:
                m.add_doubles("validation_input_values", row)
            for row in y_val:
                m.add_doubles("validation_output_values", row)
        m.add_string("request_token", token)
        reply = self._exchange(m, token, timeout, progress, cancel_on_interrupt=True)
        if reply.what != wire.LEARN_REPLY:
            raise CognifluxError(f"the server sent an unexpected reply {wire.code_text(reply.what)} to a learn")
        error, accuracy = reply.doubles("validation_error"), reply.doubles("validation_accuracy")
        return LearnResult(reply.int32("passes"), reply.int32("unlearned"),
                           reply.string("LearningResult") not in (None, "OK"), reply.int32("best_pass"),
                           None if error is None else float(error[0]), None if accuracy is None else float(accuracy[0]))

    def evaluate(self, X, y, generation=0, expect_file=None):
        """Measures the signature's network of `generation` on the rows of X against their targets y (a 1-D y
        is one target column), on the server: returns an Evaluation. The targets are classes when every row
        is one-hot (or, for one column, 0 or 1). With `expect_file`, an evaluation answered by another
        network raises NetworkChanged, as for think."""
        X = _as_rows(X, "X")
        y = _as_rows(y, "y")
        if X.shape[0] != y.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]}: one target row per input row")
        token = new_request_token()
        m = wire.Message(wire.EVALUATE)
        m.add_string("signature_app", self.signature)
        m.add_int32("generation", generation)
        for row in X:
            m.add_doubles("input_values", row)
        for row in y:
            m.add_doubles("output_values", row)
        m.add_string("request_token", token)
        if expect_file is not None:
            m.add_bool("with_file", True)
        reply = self._exchange(m, token, self.timeout, None, cancel_on_interrupt=False)
        if reply.what != wire.EVALUATE_REPLY:
            raise CognifluxError(f"the server sent an unexpected reply {wire.code_text(reply.what)} to an evaluate")
        answered = reply.string("file")
        if expect_file is not None and answered is not None and answered != expect_file:
            raise NetworkChanged(expect_file, answered)
        classes = reply.int32("class_count")
        if classes is None:
            return Evaluation(reply.int32("rows"), float(reply.doubles("mean_squared_error")[0]), None, None, None)
        cells = [struct.unpack("=i", item)[0] for item in reply.items("confusion", wire.LONG)]
        if len(cells) != classes * classes:
            raise CognifluxError("the evaluate reply's confusion matrix is not class_count x class_count")
        return Evaluation(reply.int32("rows"), float(reply.doubles("mean_squared_error")[0]),
                          float(reply.doubles("accuracy")[0]), float(reply.doubles("log_loss")[0]),
                          np.array(cells, dtype=np.int64).reshape(classes, classes))

    def think(self, X, generation=0, expect_file=None):
        """Runs the signature's network of `generation` (0 the newest, -1 to -4 older ones) on the rows of X;
        returns an array of one output row per input row. With `expect_file` (the "file" that networks()
        gives), the server names the network that answered, and a think answered by another one raises
        NetworkChanged: the generation moved between the look-up and the think."""
        X = _as_rows(X, "X")
        token = new_request_token()
        m = wire.Message(wire.THINK)
        m.add_string("signature_app", self.signature)
        m.add_int32("generation", generation)
        for row in X:
            m.add_doubles("input_values", row)
        m.add_bool("packed", True)
        m.add_string("request_token", token)
        if expect_file is not None:
            m.add_bool("with_file", True)
        reply = self._think_on_line(m, token)
        if reply is None:
            reply = self._exchange(m, token, self.timeout, None, cancel_on_interrupt=False)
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
        reply = self._ask(wire.LIST, wire.LIST_REPLY)
        return [json.loads(text) for text in reply.strings("networks")]

    def export(self, generation=0):
        """The network of `generation` as an Exported (its file text and its lineage, curve included)."""
        reply = self._ask(wire.EXPORT, wire.EXPORT_REPLY, lambda m: m.add_int32("generation", generation))
        return Exported(reply.string("network"), json.loads(reply.string("lineage") or "null"))

    def import_network(self, network, lineage=None):
        """Stores a network file's text (or an Exported) as the signature's newest network."""
        if isinstance(network, Exported):
            network, lineage = network.network, network.lineage if lineage is None else lineage

        def fill(m):
            m.add_string("network", network)
            if lineage is not None:
                m.add_string("lineage", lineage if isinstance(lineage, str) else json.dumps(lineage))

        self._ask(wire.IMPORT, wire.IMPORT_REPLY, fill)

    def remove(self, generation):
        """Removes the network of `generation`; the older ones move up one generation."""
        self._ask(wire.REMOVE, wire.REMOVE_REPLY, lambda m: m.add_int32("generation", generation))

    def cancel(self, token=None):
        """Cancels the signature's learns (only the one of `token` when given); returns how many."""
        def fill(m):
            if token is not None:
                m.add_string("request_token", token)

        return self._ask(wire.CANCEL, wire.CANCEL_REPLY, fill, token=False).int32("cancelled")

    def status(self):
        """What the server is doing: its status object (version, uptime_seconds, running, ...) as a dict."""
        return json.loads(self._ask(wire.STATUS, wire.STATUS_REPLY).string("status"))

    # ---- the exchanges

    def _ask(self, what, expected, fill=None, token=True):
        """Sends a request the server answers in the reply to its send; the reply, or ServerError."""
        m = wire.Message(what)
        m.add_string("signature_app", self.signature)
        if fill is not None:
            fill(m)
        if token:
            m.add_string("request_token", new_request_token())
        reply = self._deliver(m, min(self.timeout, _LOOP_ANSWER_WAIT))
        if reply.what == wire.ERROR_REPLY:
            raise ServerError(reply.string("CognfluxErr", "(an error reply without its text)"))
        if reply.what != expected:
            raise CognifluxError(f"the server answered {wire.code_text(reply.what)} instead of "
                                 f"{wire.code_text(expected)}")
        return reply

    def _exchange(self, request, token, timeout, progress, cancel_on_interrupt):
        """Sends a request the server acknowledges, then waits for the worker's reply of `token`."""
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            wait = _LOOP_ANSWER_WAIT if timeout is None else min(timeout, _LOOP_ANSWER_WAIT)
            answer = self._deliver(request, wait)
            if answer.what != wire.ACKNOWLEDGEMENT:
                if answer.what == wire.ERROR_REPLY:  # --owner-only refuses in place of the acknowledgement
                    raise ServerError(answer.string("CognfluxErr", ""))
                raise CognifluxError(f"the server did not acknowledge the request ({wire.code_text(answer.what)})")
            reply = self._wait_for(token, deadline, progress)
        except CognifluxError:
            raise
        except BaseException:
            # An interrupt, or an exception of the progress callback: the training would go on without its
            # client. The cancel follows the request on the same connection, so the server sees it after the
            # request, also when the interrupt came before the acknowledgement.
            if cancel_on_interrupt:
                self._cancel_interrupted(token)
            raise
        if reply.what == wire.ERROR_REPLY:
            raise ServerError(reply.string("CognfluxErr", "(an error reply without its text)"),
                              reply.int32("passes"), reply.int32("unlearned"))
        return reply

    # ---- the direct line

    def _think_on_line(self, request, token):
        """Sends a think on the direct line (asking for one first) and gives its reply, or raises ServerError
        for an error reply, as _exchange does; None when the think is to go on the bus: no line, or a line
        that broke before the reply came (a think changes nothing, so it may be sent again)."""
        request.check_size()  # the bus's limit on either way, so a think never depends on the way it went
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
        """Asks the server for a direct line; on a refusal the thinks stay on the bus."""
        request = wire.Message(wire.LINE_REQUEST)
        request.add_string("signature_app", self.signature)
        owner = self._server_owner_now()
        if owner is None:
            return  # the bus think that follows says the server is not running
        call = new_method_call(DBusAddress("/", bus_name=owner, interface=wire.INTERFACE), wire.OPEN_LINE_METHOD,
                               wire.BODY_SIGNATURE, request.body())
        reply = self._call(call, min(self.timeout, _LOOP_ANSWER_WAIT))
        self._line_wanted = False
        if reply.header.message_type == MessageType.error:
            self.line_refusal = str(reply.header.fields.get(HeaderFields.error_name, "an error"))
            return
        if reply.header.fields.get(HeaderFields.signature) != wire.OPEN_LINE_ANSWER_SIGNATURE:
            self.line_refusal = "the server's answer holds no line"
            return
        what, fields, descriptors = reply.body
        answer = wire.Message(what, fields)
        if what != wire.LINE_REPLY or len(descriptors) != 1:
            for descriptor in descriptors:
                descriptor.close()
            self.line_refusal = answer.string("CognfluxErr", "the server handed out no line")
            return
        self._line = descriptors[0].to_socket()
        self._line_wanted = True

    def _drop_line(self):
        if self._line is not None:
            self._line.close()
            self._line = None

    def _cancel_interrupted(self, token):
        """Cancels the learn of `token` and waits a moment for the server to end it."""
        try:
            if self.cancel(token) > 0:
                self._wait_for(token, time.monotonic() + _CANCEL_GRACE, None)
        except CognifluxError:
            pass

    def _wait_for(self, token, deadline, progress):
        """Reads the connection until the final reply ('leok', 'thok', 'evok', 'boko') carrying `token` comes."""
        while True:
            while self._relays:
                self._relay(self._relays.popleft())
            while self._inbox:
                message = self._inbox.popleft()
                if message.string("request_token") != token:
                    continue  # a late reply to an earlier request of this signature
                if message.what == wire.PROGRESS:
                    if progress is not None:
                        error = message.doubles("error")
                        progress(Progress(message.int32("pass"), message.int32("learned"),
                                          message.int32("patterns"), message.doubles("seconds")[0],
                                          None if error is None else float(error[0])))
                    continue
                if message.what in (wire.LEARN_REPLY, wire.THINK_REPLY, wire.EVALUATE_REPLY, wire.ERROR_REPLY):
                    return message
            now = time.monotonic()
            if self._server_left is not None and now - self._server_left >= _SERVER_GONE_GRACE:
                raise ServerGone("the server left the bus before it replied")
            if deadline is not None and now >= deadline:
                raise CognifluxTimeout("no reply from the server in time")
            wait = None if deadline is None else deadline - now
            if self._server_left is not None:
                wait = _SERVER_GONE_GRACE if wait is None else min(wait, _SERVER_GONE_GRACE)
            try:
                self._dispatch(self._conn.receive(timeout=wait))
            except TimeoutError:
                pass
            except OSError as error:
                raise CognifluxError(f"the connection to the bus failed: {error}") from error

    def _deliver(self, message, timeout, note=True):
        """Calls the server's Deliver and gives its answer. With `note`, notes the server's connection, so
        that its leaving the bus afterwards is seen."""
        message.check_size()
        owner = self._server_owner_now()
        if owner is None:
            raise ServerNotRunning(f"the server is not running: nothing owns {wire.SERVER_SIGNATURE} on the bus "
                                   f"(start cogniflux-server first)")
        if note:
            self._server_owner, self._server_left = owner, None
        call = new_method_call(DBusAddress("/", bus_name=owner, interface=wire.INTERFACE), wire.METHOD,
                               wire.BODY_SIGNATURE, message.body())
        reply = self._call(call, timeout)
        if reply.header.message_type == MessageType.error:
            name = reply.header.fields.get(HeaderFields.error_name, "")
            text = reply.body[0] if reply.body and isinstance(reply.body[0], str) else ""
            if name in ("org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"):
                raise ServerNotRunning("the server is not running: " + text)
            # The daemon answers NoReply for a server that leaves before answering; its NameOwnerChanged
            # may come after this error.
            if name == "org.freedesktop.DBus.Error.NoReply" and (self._server_left is not None
                                                                  or self._server_owner_now() != owner):
                raise ServerGone("the server left the bus before it answered")
            raise BusError(name, text)
        return wire.Message.from_body(reply.body)

    def _server_owner_now(self):
        reply = self._call(_BUS_DAEMON.GetNameOwner(self._server_name), _LOOP_ANSWER_WAIT)
        if reply.header.message_type == MessageType.error:
            return None
        return reply.body[0]

    def _call(self, call, timeout):
        """Sends a method call and reads the connection until its answer, dispatching what comes first."""
        if self._conn is None:
            raise CognifluxError("the client is closed")
        serial = next(self._conn.outgoing_serial)
        deadline = time.monotonic() + timeout
        try:
            self._conn.send(call, serial=serial)
            while True:
                message = self._conn.receive(timeout=max(0.0, deadline - time.monotonic()))
                if message.header.fields.get(HeaderFields.reply_serial) == serial:
                    return message
                self._dispatch(message)
        except TimeoutError:
            raise CognifluxTimeout(f"no answer to {call.header.fields.get(HeaderFields.member)} "
                                   f"within {timeout:g} s") from None
        except OSError as error:
            raise CognifluxError(f"the connection to the bus failed: {error}") from error

    def _dispatch(self, message):
        """Handles a message that is not the answer being waited for: the server's calls of Deliver (each
        answered at once when its sender waits, then kept in the inbox), the bus daemon's signals about
        names, and any other call (answered with an error)."""
        header = message.header
        fields = header.fields
        if header.message_type == MessageType.signal:
            member = fields.get(HeaderFields.member)
            if member == "NameOwnerChanged":
                name, old_owner, _ = message.body
                if name == self._server_name and old_owner and old_owner == self._server_owner:
                    self._server_left = time.monotonic()
            elif member == "NameAcquired" and message.body[0] == self.bus_name:
                self._name_acquired = True
            return
        if header.message_type != MessageType.method_call:
            return  # a late answer to a call that gave up
        waiting = not (header.flags & MessageFlag.no_reply_expected)
        if (fields.get(HeaderFields.path) == "/" and fields.get(HeaderFields.interface) == wire.INTERFACE
                and fields.get(HeaderFields.member) == wire.METHOD
                and fields.get(HeaderFields.signature) == wire.BODY_SIGNATURE):
            if waiting and message.body[0] in _RELAYED:
                self._relays.append(message)
                return
            self._inbox.append(wire.Message.from_body(message.body))
            if waiting:
                # The server sends its next progress report only once the last one is answered.
                self._conn.send(new_method_return(message, wire.BODY_SIGNATURE, (wire.NO_REPLY, [])))
        elif waiting:
            self._conn.send(new_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "s",
                                      ("this client answers only org.cogniflux.Messenger.Deliver at /",)))

    def _relay(self, call):
        """Passes a request of another process of the signature on to the server, which answers it only to
        the owner of the signature's name, and sends the server's answer back as the reply."""
        try:
            answer = self._deliver(wire.Message.from_body(call.body), _LOOP_ANSWER_WAIT, note=False)
        except CognifluxError as error:
            answer = wire.Message(wire.ERROR_REPLY)
            answer.add_string("CognfluxErr", f"the request could not be passed on to the server: {error}")
        self._conn.send(new_method_return(call, wire.BODY_SIGNATURE, answer.body()))

    # ---- the names

    def _watch_server(self):
        rule = MatchRule(type="signal", sender="org.freedesktop.DBus", interface="org.freedesktop.DBus",
                         member="NameOwnerChanged", path="/org/freedesktop/DBus")
        rule.add_arg_condition(0, self._server_name)
        self._call(_BUS_DAEMON.AddMatch(rule), _LOOP_ANSWER_WAIT)

    def _take_name(self):
        """Owns the signature's bus name, waiting in its queue up to the timeout while another holds it."""
        reply = self._call(_BUS_DAEMON.RequestName(self.bus_name, 0), _LOOP_ANSWER_WAIT)
        if reply.header.message_type == MessageType.error:
            raise BusError(reply.header.fields.get(HeaderFields.error_name, ""), str(reply.body))
        result = reply.body[0]
        if result in (_PRIMARY_OWNER, _ALREADY_OWNER):
            return
        if result != _IN_QUEUE:
            raise CognifluxError(f"cannot take the bus name {self.bus_name}: RequestName answered {result}")
        deadline = time.monotonic() + self.timeout
        while not self._name_acquired:
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise TimeoutError
                self._dispatch(self._conn.receive(timeout=left))
            except TimeoutError:
                holder = self._name_holder()
                self._call(_BUS_DAEMON.ReleaseName(self.bus_name), _LOOP_ANSWER_WAIT)
                raise CognifluxTimeout(f"timed out after {self.timeout:g} s waiting for the bus name of "
                                       f"{self.signature}: another process{holder} holds it") from None

    def _name_holder(self):
        """' (pid N)' for the process that owns our bus name, or '' when the bus does not say."""
        owner = self._call(_BUS_DAEMON.GetNameOwner(self.bus_name), _LOOP_ANSWER_WAIT)
        if owner.header.message_type == MessageType.error:
            return ""
        pid = self._call(_BUS_DAEMON.GetConnectionUnixProcessID(owner.body[0]), _LOOP_ANSWER_WAIT)
        return "" if pid.header.message_type == MessageType.error else f" (pid {pid.body[0]})"
