#!/usr/bin/python3
"""Accuracy and training time of the Python estimators beside scikit-learn's MLPClassifier.

    /usr/bin/python3 bench/python_estimators.py [--build build] [--seeds 3]

Starts a private bus and a server of the build tree (--build, default build/) in a temporary directory,
then for scikit-learn's bundled digits and breast cancer sets, on a stratified 75/25 split per seed, fits
CognifluxClassifier and MLPClassifier with the same hidden layer and prints each one's test accuracy (mean
over the seeds) and fit time. The target is an accuracy within 2 points of MLPClassifier's.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from cogniflux.local import PrivateBus, ServerProcess  # noqa: E402
from cogniflux.sklearn import CognifluxClassifier  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_digits  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.neural_network import MLPClassifier  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402

HIDDEN = (32,)


def measure(make, X, y, seeds):
    """Mean test accuracy and mean fit seconds of the estimators make(seed) over the seeds' splits."""
    scores, seconds = [], []
    for seed in seeds:
        X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, stratify=y, random_state=seed)
        estimator = make(seed)
        started = time.perf_counter()
        estimator.fit(X_train, y_train)
        seconds.append(time.perf_counter() - started)
        scores.append(estimator.score(X_test, y_test))
    return 100 * float(np.mean(scores)), float(np.mean(seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build tree with cogniflux-server")
    parser.add_argument("--seeds", type=int, default=3, help="splits (and seeds) to average over")
    args = parser.parse_args()
    server = pathlib.Path(args.build) / "cogniflux-server"
    seeds = range(args.seeds)
    sets = {"digits": load_digits(return_X_y=True), "breast cancer": load_breast_cancer(return_X_y=True)}
    print(f"hidden layer {HIDDEN}, {args.seeds} stratified 75/25 splits, {os.cpu_count()} CPUs")
    print(f"{'data set':<14} {'estimator':<20} {'accuracy %':>10} {'fit s':>8}")
    missed = []
    with tempfile.TemporaryDirectory() as data, PrivateBus(), ServerProcess(server, data):
        for name, (X, y) in sets.items():
            ours = measure(lambda seed: CognifluxClassifier(hidden_layer_sizes=HIDDEN, random_state=seed), X, y, seeds)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                # MLPClassifier on the same [0, 1] scaling of the inputs that the estimator makes inside.
                theirs = measure(lambda seed: make_pipeline(
                    MinMaxScaler(), MLPClassifier(hidden_layer_sizes=HIDDEN, max_iter=500, random_state=seed)),
                    X, y, seeds)
            for label, (accuracy, seconds) in (("CognifluxClassifier", ours), ("MLPClassifier", theirs)):
                print(f"{name:<14} {label:<20} {accuracy:>10.2f} {seconds:>8.3f}")
            if ours[0] < theirs[0] - 2:
                missed.append(name)
    print("target (within 2 points of MLPClassifier):", "missed on " + ", ".join(missed) if missed else "met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
