#!/usr/bin/python3
"""Passes to the stop and held-out accuracy of each training field of the learn request.

    /usr/bin/python3 bench/training_fields.py [--build build] [--seeds 5]

Starts a private bus and a server of the build tree (--build, default build/) in a temporary directory,
then for scikit-learn's bundled digits, breast cancer, wine and iris sets, on a stratified 70/30 split per
seed, learns a network of one hidden layer of 32 through the Python client with the estimators' settings
(inputs scaled into [0, 1] by the training part, one-hot targets, learning rate 0.1, momentum 0.5,
tolerance 0.4, 1% of the patterns tolerated, at most 2000 passes, the seed of the split) under each set of
fields, and prints the passes to the stop (smallest and largest over the seeds), how many seeds converged,
the held-out accuracy (the server's evaluate, mean over the seeds) and the mean training seconds.
Without "bias" the inputs get the constant 1.0 input, as the estimators give them.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from cogniflux.client import Client  # noqa: E402
from cogniflux.errors import ServerError  # noqa: E402
from cogniflux.local import PrivateBus, ServerProcess  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

HIDDEN = 32
FIELDS = {
    "squared (as before)": {},
    "cross_entropy+softmax": {"error_function": "cross_entropy", "output_function": "softmax"},
    "shuffle": {"shuffle": True},
    "bias": {"bias": True},
    "all three": {"error_function": "cross_entropy", "output_function": "softmax", "shuffle": True, "bias": True},
    "all three, validation": {"error_function": "cross_entropy", "output_function": "softmax", "shuffle": True,
                              "bias": True, "validation_fraction": 0.1, "patience": 10},
}


def prepared(X_train, X_test, bias):
    """The inputs scaled by the training part's range, with the constant input unless the network has a bias."""
    low, span = X_train.min(axis=0), np.ptp(X_train, axis=0)
    scale = np.where(span > 0, 1.0 / np.where(span > 0, span, 1.0), 0.0)
    parts = [(X - low) * scale for X in (X_train, X_test)]
    if not bias:
        parts = [np.hstack([X, np.ones((X.shape[0], 1))]) for X in parts]
    return parts


def run(client, X, y, fields, seeds):
    """Passes, converged flags, held-out accuracies and seconds of one set of fields over the seeds."""
    passes, converged, accuracies, seconds = [], [], [], []
    classes = int(y.max()) + 1
    for seed in seeds:
        X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, stratify=y, random_state=seed)
        train, test = prepared(X_train, X_test, fields.get("bias", False))
        targets = np.eye(classes)[y_train]
        started = time.perf_counter()
        try:
            result = client.learn(train, targets, layers=[train.shape[1], HIDDEN, classes], learning_rate=0.1,
                                  momentum=0.5, tolerance=0.4, max_passes=2000, seed=seed,
                                  tolerated_failures=int(0.01 * len(train)), keep_unconverged=True, **fields)
        except ServerError as error:
            print(f"  seed {seed}: {error}")
            continue
        seconds.append(time.perf_counter() - started)
        passes.append(result.passes)
        converged.append(not result.stopped_at_bound)
        accuracies.append(client.evaluate(test, np.eye(classes)[y_test]).accuracy)
    return passes, converged, accuracies, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build tree with cogniflux-server")
    parser.add_argument("--seeds", type=int, default=5, help="splits (and seeds) to measure")
    args = parser.parse_args()
    server = pathlib.Path(args.build) / "cogniflux-server"
    seeds = range(args.seeds)
    sets = {"digits": load_digits(return_X_y=True), "breast cancer": load_breast_cancer(return_X_y=True),
            "wine": load_wine(return_X_y=True), "iris": load_iris(return_X_y=True)}
    print(f"one hidden layer of {HIDDEN}, {args.seeds} stratified 70/30 splits, {os.cpu_count()} CPUs")
    print(f"{'data set':<14} {'fields':<24} {'passes':>10} {'converged':>9} {'accuracy %':>10} {'learn s':>8}")
    with tempfile.TemporaryDirectory() as data, PrivateBus(), ServerProcess(server, data):
        with Client(signature="application/x-vnd.cogniflux-bench-fields") as client:
            for name, (X, y) in sets.items():
                for label, fields in FIELDS.items():
                    passes, converged, accuracies, seconds = run(client, X, y, fields, seeds)
                    if not passes:
                        continue
                    span = f"{min(passes)}-{max(passes)}"
                    print(f"{name:<14} {label:<24} {span:>10} {sum(converged):>5} of {len(converged)} "
                          f"{100 * np.mean(accuracies):>10.2f} {np.mean(seconds):>8.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
