"""The Python client against the real server on a private bus."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from jeepney import HeaderFields
from conftest import REPOSITORY, build_program

import cogniflux

XOR_X = [[0, 0], [0, 1], [1, 0], [1, 1]]
XOR_Y = [0, 1, 1, 0]
XOR = dict(layers=(2, 4, 1), learning_rate=0.5, momentum=0.9, tolerance=0.1)


def hard_problem(patterns=200, inputs=20, seed=3):
    """Random targets: a learn that trains for as long as it is let."""
    state = np.random.RandomState(seed)
    return state.rand(patterns, inputs), state.randint(0, 2, size=(patterns, 1)).astype(float)


def nothing_runs(client, within=10):
    """True once the server runs no learn: a learn stays in its status a moment after its reply."""
    deadline = time.monotonic() + within
    while client.status()["running"]:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def cli(*args, signature):
    """Runs the command-line client under `signature` and gives its standard output."""
    done = subprocess.run([str(build_program("cogniflux")), *args, "--as", signature], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_xor_learn_and_think_match_the_command_line_client(client):
    cli_signature = client.signature + "-cli"
    data = str(REPOSITORY / "examples/data/xor.data")
    learned = cli("learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.1",
                  "--seed", "7", "--progress", "never", data, signature=cli_signature)
    table = cli("think", data, signature=cli_signature)

    result = client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    assert learned == f"OK\npasses: {result.passes}\nunlearned: {result.unlearned}\n"
    assert result.unlearned == 0 and not result.stopped_at_bound
    rows = [[float(v) for v in line.split("\t")] for line in table.splitlines()]
    outputs = client.think(XOR_X)
    assert outputs.shape == (4, 1)
    # The same doubles, to the last bit: the CLI prints each in its shortest form that reads back exactly.
    assert [row[2:] for row in rows] == outputs.tolist()
    assert [row[:2] for row in rows] == XOR_X
    # The same request with the same seed stores the same network file, byte for byte.
    with cogniflux.Client(signature=cli_signature) as other:
        assert other.export().network == client.export().network


def test_progress_reports_come_in_order_before_the_reply(client):
    X, y = hard_problem()
    reports = []
    with pytest.raises(cogniflux.ServerError, match="^Training did not converge$") as raised:
        client.learn(X, y, layers=(20, 10, 1), max_passes=5000, seed=1, progress=reports.append)
    # The server sends the next report only once the client answered the last one.
    assert len(reports) >= 2
    assert all(r.patterns == 200 and 0 <= r.learned <= 200 for r in reports)
    assert [r.pass_number for r in reports] == sorted(set(r.pass_number for r in reports))
    assert all(a.seconds <= b.seconds for a, b in zip(reports, reports[1:]))
    # Each report carries its pass's error, the figure the stored curve keeps for that pass.
    assert all(r.error is not None and r.error >= 0 for r in reports)
    # The refusal at the bound gives the figures it stopped with.
    assert raised.value.passes == 5000 and 0 < raised.value.unlearned <= 200
    assert client.networks() == []


def test_keep_unconverged_stores_the_network_reached_at_the_bound(client):
    result = client.learn(XOR_X, XOR_Y, seed=7, max_passes=5, keep_unconverged=True, **XOR)
    assert result.passes == 5 and result.unlearned > 0 and result.stopped_at_bound
    (stored,) = client.networks()
    assert (stored["passes"], stored["unlearned"], stored["stopped_at_bound"]) == (5, result.unlearned, True)
    assert client.think(XOR_X).shape == (4, 1)
    # With progress asked for, each report's error is the stored curve's figure for its pass.
    reports = []
    client.learn(XOR_X, XOR_Y, seed=7, max_passes=300, keep_unconverged=True, progress=reports.append, **XOR)
    curve = {point[0]: point[2] for point in client.export().lineage["curve"]}
    assert reports and all(curve[r.pass_number] == r.error for r in reports if r.pass_number in curve)
    assert any(r.pass_number in curve for r in reports)
    # A learn that converges before the bound is answered as without keep_unconverged.
    converged = client.learn(XOR_X, XOR_Y, seed=7, max_passes=100000, keep_unconverged=True, **XOR)
    assert converged.unlearned == 0 and not converged.stopped_at_bound


def test_a_learn_that_ends_before_its_job_is_read_is_not_missed(client, monkeypatch):
    # XOR trains in milliseconds: held back before the job's properties are read, the learn has ended and
    # its Finished has come by then.
    call = client._call

    def late(message, timeout):
        if message.header.fields.get(HeaderFields.member) == "GetAll":
            time.sleep(0.5)
        return call(message, timeout)

    monkeypatch.setattr(client, "_call", late)
    result = client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    (stored,) = client.networks()
    assert result.unlearned == 0 and result.passes == stored["passes"] > 0


@pytest.mark.parametrize("options, text", [
    (dict(learning_rate=float("nan")), "learning_rate must be a finite number"),
    (dict(tolerance=0.0), "tolerance must be above 0"),
    (dict(max_passes=0), "max_passes must be at least 1"),
    (dict(tolerated_failures=5), "tolerated_failures must be between 0 and the number of patterns (4)"),
    (dict(max_passes=1), "Training did not converge"),
    (dict(annotations={"": "x"}), "Request refused: settings key annotations has the key \"\": a key is not empty "
                                  "and has no '='"),
])
def test_a_refused_learn_raises_the_servers_text_and_stores_nothing(client, options, text):
    with pytest.raises(cogniflux.ServerError) as raised:
        client.learn(XOR_X, XOR_Y, **{**XOR, "seed": 7, **options})
    assert raised.value.text == text
    assert client.networks() == []


@pytest.mark.parametrize("call, text", [
    (lambda c: c.think(XOR_X, generation=-1), "Entry of NetworkFile Not Found"),
    (lambda c: c.export(-1), "Network not found: no network of that client and generation"),
    (lambda c: c.remove(-1), "Network not found: no network of that client and generation"),
    (lambda c: c.export(-5), "Request refused: generation must be at least -4"),
    (lambda c: c.think([[0.0]]), "input_values item 0 holds 1 doubles; the input layer has 2 neurons"),
    (lambda c: c.import_network("garbage"), "Network could not be imported: "),
    (lambda c: c.evaluate(XOR_X, XOR_Y, generation=-1), "Entry of NetworkFile Not Found"),
])
def test_a_refused_request_raises_the_servers_text(client, call, text):
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    before = client.networks()
    with pytest.raises(cogniflux.ServerError) as raised:
        call(client)
    assert raised.value.text.startswith(text) and (text.endswith(": ") or raised.value.text == text)
    assert client.networks() == before


def test_evaluate_gives_the_accuracy_and_confusion_of_the_thinks_outputs(client):
    # Three classes around three centres, a softmax network stopped early, and held-out rows of which some
    # are labelled with the next class, so that the confusion matrix is not diagonal.
    state = np.random.RandomState(1)
    centres = np.array([[0.2, 0.2], [0.8, 0.2], [0.5, 0.8]])
    labels = np.arange(90) % 3
    X = centres[labels] + state.normal(0, 0.12, size=(90, 2))
    Y = np.eye(3)[labels]
    client.learn(X[:60], Y[:60], layers=(2, 8, 3), learning_rate=0.1, momentum=0.5, tolerance=0.3, seed=2,
                 max_passes=50, keep_unconverged=True, error_function="cross_entropy", output_function="softmax")
    held = labels[60:].copy()
    held[:5] = (held[:5] + 1) % 3
    outputs = client.think(X[60:])
    given = outputs.argmax(axis=1)
    confusion = np.zeros((3, 3), dtype=np.int64)
    np.add.at(confusion, (held, given), 1)
    assert 0 < (given == held).sum() < len(held)

    figures = client.evaluate(X[60:], np.eye(3)[held])
    assert figures.rows == 30
    assert figures.accuracy == (given == held).mean()
    assert (figures.confusion == confusion).all()
    assert figures.log_loss == pytest.approx(-np.log(outputs[np.arange(30), held]).mean(), rel=1e-12)
    assert figures.mean_squared_error == pytest.approx(((np.eye(3)[held] - outputs) ** 2).mean(), rel=1e-12)
    # Targets that are not classes: the error alone.
    plain = client.evaluate(X[60:], np.full((30, 3), 0.5))
    assert plain.accuracy is None and plain.confusion is None
    assert plain.mean_squared_error == pytest.approx(((0.5 - outputs) ** 2).mean(), rel=1e-12)


def test_a_learn_with_validation_data_stops_on_it_and_stores_its_best_network(client):
    # The validation rows of one's own, some labelled with the next class: training on all 60 others gets
    # worse on them at last, the patience stops it, and the stored network is the best pass's, whose error on
    # them the evaluate request gives again.
    state = np.random.RandomState(3)
    centres = np.array([[0.2, 0.2], [0.8, 0.2], [0.5, 0.8]])
    labels = np.arange(90) % 3
    X = centres[labels] + state.normal(0, 0.12, size=(90, 2))
    held = labels[60:].copy()
    held[:6] = (held[:6] + 1) % 3
    validation = (X[60:], np.eye(3)[held])
    result = client.learn(X[:60], np.eye(3)[labels[:60]], layers=(2, 8, 3), learning_rate=0.1, momentum=0.5,
                          tolerance=1e-9, seed=4, max_passes=20000, error_function="cross_entropy",
                          output_function="softmax", bias=True, patience=5, validation_data=validation)
    assert result.best_pass >= 1 and result.passes == result.best_pass + 5
    assert client.evaluate(*validation).mean_squared_error == result.validation_error
    lineage = client.export().lineage
    assert lineage["validation_digest"].startswith("sha256:") and lineage["validation_digest"] != lineage["data_digest"]
    assert len(lineage["curve"][0]) == 4  # each pass's validation error beside its figures
    with pytest.raises(ValueError, match="validation_data's rows are 1 and 3 wide; X and y have 2 and 3 columns"):
        client.learn(X[:60], np.eye(3)[labels[:60]], layers=(2, 8, 3), validation_data=(X[60:, :1], validation[1]))


def test_a_think_without_a_network_raises_the_servers_text(client):
    with pytest.raises(cogniflux.ServerError, match="^Entry of NetworkFile Not Found$"):
        client.think(XOR_X)


@pytest.mark.parametrize("X, y, layers, message", [
    ([[0, 0], [0, 1]], [0, 1, 1], (2, 1), "X has 2 rows but y has 3"),
    ([[0, 0], [0, float("inf")]], [0, 1], (2, 1), "X row 1 column 1 is not a finite number"),
    (XOR_X, XOR_Y, (3, 1), r"layers\[0\] is 3 but X has 2 columns"),
    (XOR_X, XOR_Y, (2, 4, 2), r"layers\[-1\] is 2 but y has 1 columns"),
    (XOR_X, XOR_Y, (2,), "layers needs at least two layers"),
    ([], [], (2, 1), "X holds no rows"),
])
def test_input_that_cannot_be_sent_is_refused_before_sending(client, X, y, layers, message):
    with pytest.raises(ValueError, match=message):
        client.learn(X, y, layers=layers)
    assert client.status()["running"] == []


def test_networks_export_import_and_remove(client, signature):
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    client.learn(XOR_X, XOR_Y, seed=8, **XOR)
    listed = client.networks()
    assert [(n["generation"], n["random_seed"], n["origin"]) for n in listed] == [(0, 8, "trained"), (-1, 7, "trained")]
    older = client.export(-1)
    assert older.lineage["random_seed"] == 7 and older.lineage["curve"]
    seven = client.think(XOR_X, generation=-1)

    with cogniflux.Client(signature=signature + "-copy") as other:
        other.import_network(older)
        (copied,) = other.networks()
        assert copied["origin"] == "imported" and copied["random_seed"] == 7
        assert np.array_equal(other.think(XOR_X), seven)

    client.remove(0)
    assert [n["random_seed"] for n in client.networks()] == [7]
    assert np.array_equal(client.think(XOR_X), seven)


def test_a_tagged_network_thinks_by_name_until_untagged_and_a_pinned_one_outlives_later_learns(client, signature):
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    seven = client.think(XOR_X)
    assert client.tag("seven") == ""
    client.pin(name="seven")
    for seed in range(8, 14):
        client.learn(XOR_X, XOR_Y, seed=seed, **XOR)
    oldest = client.networks()[-1]
    assert oldest["random_seed"] == 7 and oldest["names"] == ["seven"] and oldest["pinned"] is True
    assert np.array_equal(client.think(XOR_X, name="seven"), seven)
    with cogniflux.Client(signature=signature, timeout=30, direct_line=False) as on_the_bus:
        assert np.array_equal(on_the_bus.think(XOR_X, name="seven"), seven)
    client.untag("seven")
    with pytest.raises(cogniflux.ServerError) as raised:
        client.think(XOR_X, name="seven")
    assert '"seven"' in str(raised.value)


@pytest.fixture(params=[True, False], ids=["line", "bus"])
def either_way(server, signature, request):
    """A client whose thinks go on a direct line, or on the bus."""
    with cogniflux.Client(signature=signature, timeout=30, direct_line=request.param) as c:
        yield c


def test_a_think_expecting_a_file_runs_on_it_or_raises_network_changed(either_way):
    client = either_way
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    (first,) = client.networks()
    expected = client.think(XOR_X)
    assert np.array_equal(client.think(XOR_X, expect_file=first["file"]), expected)
    # A learn lands between the look-up and the think: generation 0 is another network now.
    client.learn(XOR_X, XOR_Y, seed=8, **XOR)
    with pytest.raises(cogniflux.NetworkChanged) as raised:
        client.think(XOR_X, generation=0, expect_file=first["file"])
    assert raised.value.expected == first["file"]
    assert raised.value.answered == client.networks()[0]["file"]
    assert np.array_equal(client.think(XOR_X, generation=-1, expect_file=first["file"]), expected)


@pytest.mark.parametrize("call, name", [
    (lambda c: c.export(-1), "NotFound"),
    (lambda c: c.export(-5), "InvalidArgument"),
    (lambda c: c.think(XOR_X, generation=-1), "NotFound"),
    (lambda c: c.think([[0.0]]), "InvalidArgument"),
    (lambda c: c.learn(XOR_X, XOR_Y, seed=7, max_passes=1, **XOR), "NotConverged"),
])
def test_the_servers_errors_keep_their_dbus_names(server, signature, call, name):
    with cogniflux.Client(signature=signature, direct_line=False) as client:
        client.learn(XOR_X, XOR_Y, seed=7, **XOR)
        with pytest.raises(cogniflux.ServerError) as raised:
            call(client)
    assert raised.value.error_name == "org.cogniflux.Cogniflux1.Error." + name, raised.value.text


def test_status_and_a_cancel_with_nothing_to_cancel(client):
    status = client.status()
    assert status["running"] == [] and status["learn_waiting"] == 0 and status["version"]
    assert client.cancel() == 0


@pytest.mark.parametrize("raised", [KeyboardInterrupt, ValueError])
def test_an_exception_of_the_progress_callback_cancels_the_training(client, raised):
    X, y = hard_problem()

    def interrupt(progress):
        raise raised

    with pytest.raises(raised):
        client.learn(X, y, layers=(20, 10, 1), seed=1, progress=interrupt)
    # The cancel ended the training: nothing runs, nothing is stored.
    assert nothing_runs(client)
    assert client.networks() == []


def test_an_interrupt_before_learn_answers_cancels_the_job_it_answers_with(client, monkeypatch):
    X, y = hard_problem()
    send, wait = client._send, client._await
    learn_serials = []

    def note_learn(call):
        serial = send(call)
        if call.header.fields.get(HeaderFields.member) == "Learn":
            learn_serials.append(serial)
        return serial

    def interrupt_once(serial, timeout, call=None):
        if serial in learn_serials:
            learn_serials.remove(serial)
            raise KeyboardInterrupt
        return wait(serial, timeout, call)

    monkeypatch.setattr(client, "_send", note_learn)
    monkeypatch.setattr(client, "_await", interrupt_once)
    with pytest.raises(KeyboardInterrupt):
        client.learn(X, y, layers=(20, 10, 1), seed=1)
    assert nothing_runs(client)
    assert client.networks() == []


def test_ctrl_c_in_a_learning_process_cancels_its_training(server, signature):
    code = ("import sys, numpy as np, cogniflux\n"
            "state = np.random.RandomState(3)\n"
            "X, y = state.rand(200, 20), state.randint(0, 2, size=(200, 1))\n"
            f"client = cogniflux.Client(signature={signature!r})\n"
            "def started(progress):\n"
            "    if progress.pass_number == 1: print('training', flush=True)\n"
            "client.learn(X, y, layers=(20, 10, 1), seed=1, progress=started)\n")
    learning = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env={**os.environ, "PYTHONPATH": str(REPOSITORY / "python")})
    assert learning.stdout.readline() == "training\n"
    learning.send_signal(signal.SIGINT)
    _, errors = learning.communicate(timeout=30)
    assert learning.returncode != 0 and "KeyboardInterrupt" in errors
    with cogniflux.Client(signature=signature) as client:
        assert nothing_runs(client)
        assert client.networks() == []


def test_a_learn_that_outlasts_its_timeout_raises(client):
    X, y = hard_problem()
    started = time.monotonic()
    with pytest.raises(cogniflux.CognifluxTimeout, match="no reply from the server in time"):
        client.learn(X, y, layers=(20, 10, 1), seed=1, timeout=0.5)
    assert time.monotonic() - started < 10
    assert client.cancel() == 1


def test_a_learn_that_outlasted_its_timeout_is_cancelled_by_its_token(client):
    X, y = hard_problem()
    with pytest.raises(cogniflux.CognifluxTimeout):
        client.learn(X, y, layers=(20, 10, 1), seed=1, timeout=0.5)
    (running,) = client.status()["running"]
    assert client.cancel("a token of no learn") == 0
    assert client.cancel(running["request_token"]) == 1
    assert nothing_runs(client)
    assert client.cancel(running["request_token"]) == 0
    assert client.networks() == []


def test_without_a_server_requests_raise_server_not_running(bus_address):
    with cogniflux.Client(signature="application/x-vnd.pytest-no-server") as client:
        for call in (lambda: client.learn(XOR_X, XOR_Y, **XOR), lambda: client.think(XOR_X), client.status,
                     client.networks, client.cancel):
            with pytest.raises(cogniflux.ServerNotRunning, match="the server is not running"):
                call()


def test_a_client_needs_a_session_bus_and_stays_closed_once_closed(server, signature, monkeypatch):
    closed = cogniflux.Client(signature=signature)
    closed.close()
    with pytest.raises(cogniflux.CognifluxError, match="^the client is closed$"):
        closed.status()
    monkeypatch.delenv("DBUS_SESSION_BUS_ADDRESS")
    with pytest.raises(cogniflux.CognifluxError, match="DBUS_SESSION_BUS_ADDRESS is not set"):
        cogniflux.Client(signature=signature)


@pytest.mark.parametrize("stop, error, text", [
    # The server ends the job "Server quitting" and sends its Finished before it leaves the bus.
    (signal.SIGTERM, cogniflux.ServerError, "^Server quitting$"),
    (signal.SIGKILL, cogniflux.ServerGone, "^the server left the bus before it replied$"),
])
def test_the_server_stopping_mid_learn_ends_the_wait(client, server, stop, error, text):
    X, y = hard_problem()
    stopped = []

    def stop_once(progress):
        if not stopped:
            stopped.append(time.monotonic())
            threading.Thread(target=server.process.send_signal, args=(stop,)).start()

    with pytest.raises(error, match=text):
        client.learn(X, y, layers=(20, 10, 1), seed=1, progress=stop_once)
    assert time.monotonic() - stopped[0] < 10
    server.process.wait(timeout=60)


def test_a_server_that_dies_before_answering_a_waiting_call_raises_server_gone(client, server):
    server.process.send_signal(signal.SIGSTOP)  # the call waits in its socket, unanswered
    threading.Timer(0.3, server.process.send_signal, args=(signal.SIGKILL,)).start()
    with pytest.raises(cogniflux.ServerGone, match="^the server left the bus before it answered$"):
        client.status()
    server.process.wait(timeout=60)


def test_a_cancel_from_the_command_line_ends_the_clients_learn(client, signature):
    # The client owns no name: `cogniflux cancel` of the same signature takes it and cancels the learn.
    X, y = hard_problem()
    started = []

    def cancel_from_the_command_line(progress):
        if not started:
            started.append(subprocess.Popen([str(build_program("cogniflux")), "cancel", "--as", signature],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))

    with pytest.raises(cogniflux.ServerError, match="^Training cancelled$"):
        # Bounded, so that a cancel that never comes fails the test instead of hanging it.
        client.learn(X, y, layers=(20, 10, 1), seed=1, max_passes=50000, keep_unconverged=True,
                     progress=cancel_from_the_command_line)
    out, errors = started[0].communicate(timeout=30)
    assert (started[0].returncode, out) == (0, "cancelled: 1\n"), errors
    assert client.networks() == []


def test_clients_of_one_signature_work_side_by_side(server, signature):
    # No client owns a name: a second one of the signature is served while the first is open.
    with cogniflux.Client(signature=signature) as first, cogniflux.Client(signature=signature) as second:
        assert first.learn(XOR_X, XOR_Y, seed=7, **XOR).unlearned == 0
        assert second.think(XOR_X).tobytes() == first.think(XOR_X).tobytes()
        assert [n["file"] for n in second.networks()] == [n["file"] for n in first.networks()]


@pytest.mark.parametrize("call", [
    lambda c: c.think(np.zeros((1, 8388609))),
    lambda c: c.learn(np.zeros((8388609, 1)), np.zeros(8388609), layers=(1, 1)),
])
def test_a_request_too_large_for_the_bus_is_refused_before_sending(client, call):
    # The bus takes an array of at most 64 MiB: 8388608 doubles.
    with pytest.raises(ValueError, match="too large for one bus message"):
        call(client)
    assert client.status()["running"] == []


def test_thinks_on_a_direct_line_give_the_bits_of_the_bus(client, signature):
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    X = np.random.RandomState(5).rand(50, 2)
    on_line = client.think(X)
    assert client.status()["direct_lines"] == 1 and client.line_refusal is None
    with pytest.raises(cogniflux.ServerError, match="Entry of NetworkFile Not Found"):
        client.think(XOR_X, generation=-1)
    client.close()
    with cogniflux.Client(signature=signature, direct_line=False) as bus_only:
        on_bus = bus_only.think(X)
        assert bus_only._line is None
    assert on_bus.tobytes() == on_line.tobytes()


def test_a_refused_line_leaves_the_thinks_on_the_bus(start_server, signature):
    start_server("--max-lines", "0")
    with cogniflux.Client(signature=signature, timeout=30) as client:
        client.learn(XOR_X, XOR_Y, seed=7, **XOR)
        outputs = client.think(XOR_X)
        assert client.line_refusal == "Request refused: this server opens no direct lines"
        assert client.status()["direct_lines"] == 0
        assert client.think(XOR_X).tobytes() == outputs.tobytes()


def test_a_line_that_breaks_between_thinks_gives_the_same_answers_over_the_bus(client):
    client.learn(XOR_X, XOR_Y, seed=7, **XOR)
    outputs = client.think(XOR_X)
    assert client.status()["direct_lines"] == 1
    client._line.shutdown(socket.SHUT_RDWR)
    assert client.think(XOR_X).tobytes() == outputs.tobytes()
    assert client._line is None
