#!/usr/bin/python3
"""Time to the stop and held-out accuracy of a learn beside FANN and scikit-learn, side by side in one run.

    /usr/bin/python3 bench/training_peers.py [--build build] [--seeds 5] [--learning-rate R] [--patience N]
        [--tolerance T]

For scikit-learn's bundled digits, breast cancer and wine sets, on a stratified 70/30 split per seed (inputs
scaled into [0, 1] by the training part's range, the same for every peer), each peer trains a network of
one hidden layer of 32 to its stop and classifies the held-out 30%:

- Cogniflux: a learn through the Python client to a private server of the build tree (--build, default
  build/), with the training fields cross_entropy + softmax, shuffle, bias, validation_fraction 0.1 and
  patience 20 (--patience), learning rate 0.05 (--learning-rate), the estimators' momentum 0.5, tolerance 0.1
  (--tolerance) and 1% of the patterns tolerated, at most 2000 passes, the seed of the split: the settings
  docs/performance.md recommends (the estimators' rate 0.1, tolerance 0.4 and patience 10 stop on digits
  0.8 points below FANN's accuracy). Its time to the stop is the training's, as the server measured it
  (the lineage's "training_seconds": the passes, the validation after each and the best pass's network
  text); the learn's whole round trip as the client sees it (sending the patterns, training, storing the
  network durably, the reply) is printed beside it.
- FANN incremental and FANN RPROP: bench/fann_peer (FANN's double library with its defaults) on the same
  training part, of which a stratified 10% is its validation set, with the same patience and bound (FANN
  has no stop of this kind of its own); its time is that of training alone (the program's own clock, the
  files already read).
- scikit-learn's MLPClassifier(hidden_layer_sizes=(32,), random_state=seed), all else its defaults; its
  time is that of fit.

Prints per data set and peer the mean seconds to the stop, the passes (epochs) to it, the mean held-out
accuracy, and then each target: Cogniflux's accuracy within 0.5 points of the best peer's, and its time at
most 0.5x FANN incremental's and 0.2x scikit-learn's.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from cogniflux.client import Client  # noqa: E402
from cogniflux.local import PrivateBus, ServerProcess  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_digits, load_wine  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.neural_network import MLPClassifier  # noqa: E402

HIDDEN = 32
MAX_PASSES = 2000
VALIDATION_FRACTION = 0.1
PEERS = ("Cogniflux", "FANN incremental", "FANN RPROP", "sklearn MLP")


def scaled(X_train, X_test):
    """The inputs scaled into [0, 1] by the training part's range (a constant column becomes 0)."""
    low, span = X_train.min(axis=0), np.ptp(X_train, axis=0)
    scale = np.where(span > 0, 1.0 / np.where(span > 0, span, 1.0), 0.0)
    return (X_train - low) * scale, (X_test - low) * scale


def write_fann(path, X, y, classes):
    """The patterns in FANN's data format, with one-hot targets."""
    targets = np.eye(classes)[y]
    with open(path, "w") as out:
        out.write(f"{len(X)} {X.shape[1]} {classes}\n")
        for row, target in zip(X, targets):
            out.write(" ".join(repr(float(v)) for v in row) + "\n")
            out.write(" ".join(repr(float(v)) for v in target) + "\n")


def run_cogniflux(client, train, y_train, test, y_test, classes, seed, args):
    started = time.perf_counter()
    result = client.learn(train, np.eye(classes)[y_train], layers=[train.shape[1], HIDDEN, classes],
                          learning_rate=args.learning_rate, momentum=0.5, tolerance=args.tolerance,
                          max_passes=MAX_PASSES, seed=seed, tolerated_failures=int(0.01 * len(train)),
                          keep_unconverged=True, error_function="cross_entropy", output_function="softmax",
                          shuffle=True, bias=True, validation_fraction=VALIDATION_FRACTION, patience=args.patience)
    round_trip = time.perf_counter() - started
    seconds = client.networks()[0]["training_seconds"]
    return seconds, result.passes, client.evaluate(test, np.eye(classes)[y_test]).accuracy, round_trip


def run_fann(program, algorithm, files, seed, args):
    line = subprocess.run([str(program), algorithm, str(HIDDEN), str(seed), str(args.patience), str(MAX_PASSES),
                           *files], check=True, capture_output=True, text=True).stdout.split()
    return float(line[0]), int(line[1]), float(line[3]), float(line[0])


def run_sklearn(train, y_train, test, y_test, seed):
    model = MLPClassifier(hidden_layer_sizes=(HIDDEN,), random_state=seed)
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # its default bound of 200 epochs, reached
        model.fit(train, y_train)
    seconds = time.perf_counter() - started
    return seconds, model.n_iter_, model.score(test, y_test), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build tree with cogniflux-server and "
                        "bench/fann_peer")
    parser.add_argument("--seeds", type=int, default=5, help="splits (and seeds) to measure")
    parser.add_argument("--learning-rate", type=float, default=0.05, help="Cogniflux's learning rate")
    parser.add_argument("--patience", type=int, default=20, help="passes without a better validation error "
                        "(Cogniflux's and FANN's)")
    parser.add_argument("--tolerance", type=float, default=0.1, help="Cogniflux's tolerance")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    server, fann = build / "cogniflux-server", build / "bench" / "fann_peer"
    sets = {"digits": load_digits(return_X_y=True), "breast cancer": load_breast_cancer(return_X_y=True),
            "wine": load_wine(return_X_y=True)}
    print(f"one hidden layer of {HIDDEN}, {args.seeds} stratified 70/30 splits, {os.cpu_count()} CPUs, "
          f"Cogniflux learning rate {args.learning_rate}, patience {args.patience}, tolerance {args.tolerance}")
    print(f"{'data set':<14} {'peer':<17} {'seconds':>9} {'passes':>10} {'accuracy %':>10} {'round trip s':>12}")
    figures = {}
    with tempfile.TemporaryDirectory() as data, PrivateBus(), ServerProcess(server, data):
        with Client(signature="application/x-vnd.cogniflux-bench-peers") as client:
            for name, (X, y) in sets.items():
                classes = int(y.max()) + 1
                runs = {peer: [] for peer in PEERS}
                for seed in range(args.seeds):
                    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, stratify=y,
                                                                        random_state=seed)
                    train, test = scaled(X_train, X_test)
                    runs["Cogniflux"].append(run_cogniflux(client, train, y_train, test, y_test, classes, seed, args))
                    fit, held, y_fit, y_held = train_test_split(train, y_train, test_size=VALIDATION_FRACTION,
                                                                stratify=y_train, random_state=seed)
                    files = [os.path.join(data, f"{part}.fann") for part in ("train", "validation", "test")]
                    for path, (rows, labels) in zip(files, ((fit, y_fit), (held, y_held), (test, y_test))):
                        write_fann(path, rows, labels, classes)
                    runs["FANN incremental"].append(run_fann(fann, "incremental", files, seed, args))
                    runs["FANN RPROP"].append(run_fann(fann, "rprop", files, seed, args))
                    runs["sklearn MLP"].append(run_sklearn(train, y_train, test, y_test, seed))
                figures[name] = {}
                for peer, results in runs.items():
                    seconds, passes, accuracy, whole = (np.array(column) for column in zip(*results))
                    figures[name][peer] = (seconds.mean(), 100 * accuracy.mean())
                    print(f"{name:<14} {peer:<17} {seconds.mean():>9.4f} {f'{passes.min()}-{passes.max()}':>10} "
                          f"{100 * accuracy.mean():>10.2f} {whole.mean():>12.4f}", flush=True)
    print()
    print(f"{'data set':<14} {'accuracy gap':>13} {'time / FANN incremental':>24} {'time / sklearn':>15}")
    for name, peers in figures.items():
        ours_seconds, ours_accuracy = peers["Cogniflux"]
        best = max(accuracy for _, accuracy in peers.values())
        gap = best - ours_accuracy
        to_fann = ours_seconds / peers["FANN incremental"][0]
        to_sklearn = ours_seconds / peers["sklearn MLP"][0]
        verdict = {True: "met", False: "MISSED"}
        print(f"{name:<14} {gap:>8.2f} {verdict[gap <= 0.5]:>4} {to_fann:>18.3f} {verdict[to_fann <= 0.5]:>5} "
              f"{to_sklearn:>9.3f} {verdict[to_sklearn <= 0.2]:>5}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
