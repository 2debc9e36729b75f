"""Estimators of scikit-learn's kind that train and run their networks on the Cogniflux server.

CognifluxClassifier and CognifluxRegressor follow scikit-learn's conventions (fit / predict / score,
get_params / set_params, clone, fitted attributes ending in "_"). Each fit trains one network under the
caller's signature (`signature`, by default one per process user: "application/x-vnd.cogniflux-sklearn-"
and the user's name), keeps the network's file text with the estimator and predicts with the server's
think on that network; a server that no longer has it (another server, a pickled estimator, a network that
aged out of the signature's five) gets it back by import. remove_networks() removes what the estimator
stored; with keep_networks=False every fit, predict and score removes what it stored before it returns, so
that many fits (cross-validation, a grid search, scikit-learn's checks) leave nothing behind.

What the estimators do around the network, all stored with the fitted estimator:
- inputs are scaled column by column into [0, 1] with the training set's minimum and maximum (a constant
  column becomes 0), and a constant 1.0 is appended as a bias input (the networks have no bias node);
- the classifier trains one output per class on one-hot targets (classes_ from any labels);
- the regressor scales each target column into [0.1, 0.9], inside the sigmoid's range, and back.

The network's annotations keep the columns it was trained on (docs/data-formats.md): "input_columns" (a
DataFrame's columns; none for an array), "output_labels" (the classes, or the regressor's target names when
y has them) and "input_ranges" (each input column's minimum and maximum). predict, predict_proba and score
refuse a DataFrame whose columns are others, naming them, unless ignore_columns=True, and warn
(warnings.warn) of inputs far outside the training range.

Needs scikit-learn (python3-sklearn); the rest of the package does not.
"""

import os
import pwd
import re
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from .client import Client
from .errors import NetworkChanged

try:  # scikit-learn 1.6 moved the checks of X and y to validate_data
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # the scikit-learn of Debian 12
    def _validate_data(estimator, X, y="no_validation", **options):
        return estimator._validate_data(X, y, **options)

_TARGET_LOW, _TARGET_HIGH = 0.1, 0.9
# How many times a prediction looks its network up and thinks while the signature's networks keep changing.
_THINK_ATTEMPTS = 3
_SIGNATURE_PREFIX = "application/x-vnd.cogniflux-sklearn-"


def _user_signature():
    """The signature of the process's user: one for all their fits."""
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        user = str(os.getuid())
    return _SIGNATURE_PREFIX + re.sub(r"[^A-Za-z0-9.-]", "-", user)


def _column_names(X):
    """A DataFrame's column names as strings; None for data without them."""
    columns = getattr(X, "columns", None)
    return None if columns is None else [str(c) for c in columns]


def _encode_names(names):
    """Names joined by commas, a comma, '%' or control character written %XX (as the command-line client's
    "classes")."""
    return ",".join("".join(f"%{ord(ch):02X}" if ch in ",%" or ord(ch) < 0x20 or ord(ch) == 0x7F else ch
                            for ch in name) for name in names)


def _decode_names(text):
    """The names of _encode_names (as UTF-8 bytes, %XX one byte); None for no text."""
    if not text:
        return None
    names = []
    for part in text.split(","):
        raw, i = bytearray(), 0
        while i < len(part):
            if part[i] == "%" and i + 3 <= len(part):
                raw.append(int(part[i + 1:i + 3], 16))
                i += 3
            else:
                raw += part[i].encode()
                i += 1
        names.append(raw.decode("utf-8", "replace"))
    return names


def _columns_text(given, trained):
    """Why data of columns `given` is refused by a network trained on `trained`."""
    differ = [i for i in range(max(len(given), len(trained)))
              if (given[i] if i < len(given) else None) != (trained[i] if i < len(trained) else None)]
    numbers = [str(i + 1) for i in differ]
    which = numbers[0] if len(numbers) == 1 else ", ".join(numbers[:-1]) + " and " + numbers[-1]
    data = ",".join(repr(given[i]) for i in differ if i < len(given)) or "missing"
    network = ",".join(repr(trained[i]) for i in differ if i < len(trained)) or "fewer columns"
    return (f"the data's column{'s' if len(differ) > 1 else ''} {which} {'are' if len(differ) > 1 else 'is'} "
            f"{data}; the network was trained on {network} (ignore_columns=True uses the data as it is)")


class _CognifluxNetwork(BaseEstimator):
    """What the classifier and the regressor share: the network's parameters, the scaling of the inputs,
    the training on the server and the think of the fitted network."""

    def __init__(self, hidden_layer_sizes=(32,), learning_rate=0.1, momentum=0.5, tolerance=0.4,
                 max_passes=2000, tolerated_fraction=0.01, bias_input=True, random_state=None, signature=None,
                 timeout=60.0, error_function=None, output_function=None, bias=False, shuffle=False,
                 early_stopping=False, validation_fraction=0.1, n_iter_no_change=10, warm_start=False,
                 ignore_columns=False, keep_networks=True):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.learning_rate = learning_rate
        self.momentum = momentum
        self.tolerance = tolerance
        self.max_passes = max_passes
        self.tolerated_fraction = tolerated_fraction
        self.bias_input = bias_input
        self.random_state = random_state
        self.signature = signature
        self.timeout = timeout
        self.error_function = error_function
        self.output_function = output_function
        self.bias = bias
        self.shuffle = shuffle
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.warm_start = warm_start
        self.ignore_columns = ignore_columns
        self.keep_networks = keep_networks

    def _training_fields(self):
        """The learn's training fields from the parameters: early_stopping holds validation_fraction of the
        samples out and stops after n_iter_no_change passes without a better validation error."""
        fields = {"error_function": self.error_function, "output_function": self.output_function,
                  "bias": bool(self.bias), "shuffle": bool(self.shuffle)}
        if self.early_stopping:
            if not 0.0 < self.validation_fraction < 1.0:
                raise ValueError(f"validation_fraction must be in (0, 1), got {self.validation_fraction!r}")
            if int(self.n_iter_no_change) < 1:
                raise ValueError(f"n_iter_no_change must be at least 1, got {self.n_iter_no_change!r}")
            fields["validation_fraction"] = float(self.validation_fraction)
            fields["patience"] = int(self.n_iter_no_change)
        return fields

    def _inputs(self, X):
        """X scaled as at fit, with the bias input appended when the estimator uses one."""
        scaled = (X - self.input_min_) * self.input_scale_
        if self.bias_input:
            scaled = np.hstack([scaled, np.ones((scaled.shape[0], 1))])
        return scaled

    def _fit_network(self, X, targets, columns=None, labels=None):
        """Scales X, trains the network on (X, targets) and keeps it with the estimator; `columns` (X's names,
        or None) and `labels` (the outputs' names, or None) go in its annotations."""
        hidden = [int(n) for n in np.atleast_1d(self.hidden_layer_sizes)]
        if any(n < 1 for n in hidden):
            raise ValueError(f"hidden_layer_sizes must hold sizes of at least 1, got {self.hidden_layer_sizes!r}")
        if not 0.0 <= self.tolerated_fraction < 1.0:
            raise ValueError(f"tolerated_fraction must be in [0, 1), got {self.tolerated_fraction!r}")
        fields = self._training_fields()
        # A warm start goes on from the fitted network, of the same layers, on the inputs scaled as before.
        warm = (self.warm_start and getattr(self, "network_", None) is not None
                and getattr(self, "n_features_in_", None) == X.shape[1]
                and self.layers_ == [X.shape[1] + (1 if self.bias_input else 0), *hidden, targets.shape[1]])
        if not warm:
            low, high = X.min(axis=0), X.max(axis=0)
            span = high - low
            self.input_min_ = low
            self.input_scale_ = np.where(span > 0, 1.0 / np.where(span > 0, span, 1.0), 0.0)
        inputs = self._inputs(X)
        # One seed, drawn from random_state, gives both the shuffle and the network's weights.
        self.seed_ = int(check_random_state(self.random_state).randint(0, 2**31 - 1))
        # Online training learns patterns in the order given: a shuffle keeps a sorted set from teaching
        # one class after another.
        order = np.random.RandomState(self.seed_).permutation(X.shape[0])
        inputs, targets = inputs[order], targets[order]
        # Every fit of the process's user goes under one signature unless given one, so the server keeps at
        # most five networks of theirs; an estimator whose network aged out imports it again.
        self.signature_ = self.signature or _user_signature()
        layers = [inputs.shape[1], *hidden, targets.shape[1]]
        annotations = {"estimator": type(self).__name__}
        if self.bias_input:
            annotations["bias_input"] = 1
        if columns:
            annotations["input_columns"] = _encode_names(columns)
        if labels:
            annotations["output_labels"] = _encode_names(labels)
        annotations["input_ranges"] = ",".join(f"{float(lo)!r}:{float(hi)!r}"
                                               for lo, hi in zip(X.min(axis=0), X.max(axis=0)))
        with Client(signature=self.signature_, timeout=self.timeout) as client:
            if warm:
                fields["warm_start"] = self._generation(client)
            result = client.learn(inputs, targets, layers=layers, learning_rate=self.learning_rate,
                                  momentum=self.momentum, tolerance=self.tolerance, max_passes=self.max_passes,
                                  seed=self.seed_, tolerated_failures=int(self.tolerated_fraction * len(inputs)),
                                  keep_unconverged=True, annotations=annotations, timeout=None, **fields)
            exported = client.export(0)
            self.network_file_ = client.networks()[0]["file"]
            self.stored_files_ = [*getattr(self, "stored_files_", []), self.network_file_]
        if not self.keep_networks:
            self.remove_networks()
        self.network_ = exported.network
        self.lineage_ = exported.lineage
        self.n_passes_ = result.passes
        self.n_unlearned_ = result.unlearned
        self.converged_ = not result.stopped_at_bound
        self.layers_ = layers
        self.best_pass_ = result.best_pass
        self.validation_error_ = result.validation_error
        self.validation_accuracy_ = result.validation_accuracy

    def remove_networks(self):
        """Removes from the server the networks this estimator stored there (its fits' and its imports');
        the fitted estimator keeps its network and imports it again when it next predicts. Returns how many
        were removed."""
        stored = set(getattr(self, "stored_files_", []))
        removed = 0
        if stored:
            with Client(signature=self.signature_, timeout=self.timeout) as client:
                while True:  # each removal moves the older networks up one generation
                    mine = [n["generation"] for n in client.networks() if n["file"] in stored]
                    if not mine:
                        break
                    client.remove(mine[0])
                    removed += 1
        self.stored_files_ = []
        return removed

    def _leaving_nothing(self, work):
        """`work`'s result; without keep_networks, what it stored (an import) is removed, and the estimator
        is left as it was."""
        if self.keep_networks:
            return work()
        before = (self.network_file_, list(getattr(self, "stored_files_", [])))
        try:
            return work()
        finally:
            self.remove_networks()
            self.network_file_, self.stored_files_ = before

    def _annotation(self, key):
        return ((getattr(self, "lineage_", None) or {}).get("annotations") or {}).get(key)

    def _checked_inputs(self, X):
        """X checked as the training inputs were: a DataFrame's columns against the network's, unless
        ignore_columns; a warning for each column with a value far outside its training range."""
        check_is_fitted(self, "network_")
        given = _column_names(X)
        trained = _decode_names(self._annotation("input_columns"))
        if given is not None and trained is not None and given != trained:
            if not self.ignore_columns:
                raise ValueError(_columns_text(given, trained))
            with warnings.catch_warnings():  # the columns are used as they are, their names dropped
                warnings.simplefilter("ignore", UserWarning)
                X = _validate_data(self, np.asarray(X), reset=False, dtype=np.float64)
        else:
            X = _validate_data(self, X, reset=False, dtype=np.float64)
        ranges = self._annotation("input_ranges")
        for c, item in enumerate(ranges.split(",") if ranges else []):
            low, high = (float(v) for v in item.split(":"))
            width = high - low if high > low else 1.0
            if c >= X.shape[1]:
                break
            far = np.flatnonzero((X[:, c] < low - width) | (X[:, c] > high + width))
            if len(far):
                name = f" ({given[c]!r})" if given is not None and c < len(given) else ""
                warnings.warn(f"input column {c + 1}{name} holds {X[far[0], c]!r} at row {far[0]}, far outside "
                              f"the network's training range {low!r} to {high!r}", stacklevel=4)
        return X

    def _think(self, X):
        """The network's outputs for X, which is checked as the training inputs were."""
        X = self._checked_inputs(X)
        inputs = self._inputs(X)
        return self._leaving_nothing(lambda: self._think_inputs(inputs))

    def _think_inputs(self, inputs):
        with Client(signature=self.signature_, timeout=self.timeout) as client:
            # Another estimator of the signature may store or drop a network between the look-up of the
            # generation and the think: then the generation is looked up again.
            for attempt in range(_THINK_ATTEMPTS):
                generation = self._generation(client)
                try:
                    return client.think(inputs, generation=generation, expect_file=self.network_file_)
                except NetworkChanged:
                    if attempt == _THINK_ATTEMPTS - 1:
                        raise

    def _evaluate(self, X, targets):
        """The server's evaluation of the fitted network on X against `targets` (as trained: one-hot or
        scaled)."""
        X = self._checked_inputs(X)
        inputs = self._inputs(X)
        return self._leaving_nothing(lambda: self._evaluate_inputs(inputs, targets))

    def _evaluate_inputs(self, inputs, targets):
        with Client(signature=self.signature_, timeout=self.timeout) as client:
            for attempt in range(_THINK_ATTEMPTS):
                generation = self._generation(client)
                try:
                    return client.evaluate(inputs, targets, generation=generation, expect_file=self.network_file_)
                except NetworkChanged:
                    if attempt == _THINK_ATTEMPTS - 1:
                        raise

    def _generation(self, client):
        """The generation of the estimator's network under its signature; imported again when the server
        does not have it any more."""
        for network in client.networks():
            if network["file"] == self.network_file_:
                return network["generation"]
        client.import_network(self.network_, self.lineage_)
        self.network_file_ = client.networks()[0]["file"]
        self.stored_files_ = [*getattr(self, "stored_files_", []), self.network_file_]
        return 0


class CognifluxClassifier(ClassifierMixin, _CognifluxNetwork):
    """A classifier: one network output per class, trained on one-hot targets.

    Parameters: hidden_layer_sizes (neurons of each hidden layer), learning_rate, momentum, tolerance (a
    pattern is learned when every output is within it of its target), max_passes (the bound of training;
    the network reached there is kept), tolerated_fraction (training also ends after a pass that leaves at
    most this fraction of the patterns unlearned), bias_input, random_state (seeds the weights and the
    shuffle), signature (the application signature to train under; by default the process user's),
    timeout (seconds for each exchange with the server but the training), ignore_columns (predict a
    DataFrame of other columns than fit's), keep_networks (False: remove what each fit, predict and score
    stored on the server before returning).

    The training fields of the learn (docs/protocol.md): error_function ("squared" or "cross_entropy"),
    output_function ("sigmoid" or "softmax", which predict_proba then gives as they are), bias (a bias
    weight on every node), shuffle (a new pattern order every pass), early_stopping (hold validation_fraction
    of the samples out and stop after n_iter_no_change passes without a lower validation error, keeping the
    best pass's network) and warm_start (a refit of the same layers goes on from the fitted network's
    weights, on the inputs scaled as before).

    Fitted attributes: classes_, n_features_in_, layers_, n_passes_, n_unlearned_, converged_, network_ (the
    network file's text), lineage_, signature_, network_file_, input_min_, input_scale_, and with
    early_stopping best_pass_, validation_error_, validation_accuracy_ (None without it).
    """

    def fit(self, X, y):
        columns = _column_names(X)
        X, y = _validate_data(self, X, y, dtype=np.float64)
        check_classification_targets(y)
        self._labels = LabelEncoder().fit(y)
        self.classes_ = self._labels.classes_
        if len(self.classes_) < 2:
            raise ValueError(f"the classifier needs samples of at least two classes; y holds only one class, "
                             f"{self.classes_[0]!r}")
        codes = self._labels.transform(y)
        self._fit_network(X, np.eye(len(self.classes_))[codes], columns, [str(c) for c in self.classes_])
        return self

    def predict_proba(self, X):
        """The class probabilities: the network's softmax outputs when it was trained with
        output_function="softmax"; otherwise its outputs, one column per class of classes_, each row scaled
        to sum 1."""
        if self.output_function == "softmax":
            return self._think(X)
        outputs = np.clip(self._think(X), 0.0, None)
        sums = outputs.sum(axis=1, keepdims=True)
        uniform = np.full_like(outputs, 1.0 / outputs.shape[1])
        return np.where(sums > 0, outputs / np.where(sums > 0, sums, 1.0), uniform)

    def predict(self, X):
        outputs = self._think(X)
        return self.classes_[np.argmax(outputs, axis=1)]

    def score(self, X, y, sample_weight=None):
        """The accuracy on (X, y), computed by the server's evaluation of the network (ClassifierMixin's,
        from predict, with sample weights or labels the classifier does not know)."""
        y = np.asarray(y)
        known = np.isin(y, self.classes_) if hasattr(self, "classes_") else np.zeros(len(y), dtype=bool)
        if sample_weight is not None or y.ndim != 1 or len(y) == 0 or not known.all():
            return super().score(X, y, sample_weight=sample_weight)
        targets = np.eye(len(self.classes_))[self._labels.transform(y)]
        return self._evaluate(X, targets).accuracy


class CognifluxRegressor(RegressorMixin, _CognifluxNetwork):
    """A regressor: one network output per target column, the targets scaled into [0.1, 0.9] at fit and
    back at predict.

    Parameters as CognifluxClassifier's, with tolerance counted on the scaled targets. Fitted attributes
    as its, without classes_ and with target_min_, target_scale_.
    """

    def __init__(self, hidden_layer_sizes=(32,), learning_rate=0.1, momentum=0.5, tolerance=0.05,
                 max_passes=500, tolerated_fraction=0.0, bias_input=True, random_state=None, signature=None,
                 timeout=60.0, error_function=None, output_function=None, bias=False, shuffle=False,
                 early_stopping=False, validation_fraction=0.1, n_iter_no_change=10, warm_start=False,
                 ignore_columns=False, keep_networks=True):
        super().__init__(hidden_layer_sizes=hidden_layer_sizes, learning_rate=learning_rate, momentum=momentum,
                         tolerance=tolerance, max_passes=max_passes, tolerated_fraction=tolerated_fraction,
                         bias_input=bias_input, random_state=random_state, signature=signature, timeout=timeout,
                         error_function=error_function, output_function=output_function, bias=bias,
                         shuffle=shuffle, early_stopping=early_stopping, validation_fraction=validation_fraction,
                         n_iter_no_change=n_iter_no_change, warm_start=warm_start, ignore_columns=ignore_columns,
                         keep_networks=keep_networks)

    def _more_tags(self):
        return {"multioutput": True}

    def fit(self, X, y):
        columns = _column_names(X)
        labels = _column_names(y) or ([str(y.name)] if getattr(y, "name", None) is not None else None)
        X, y = _validate_data(self, X, y, dtype=np.float64, multi_output=True, y_numeric=True)
        targets = y.reshape(len(y), -1)
        self._single_target = y.ndim == 1
        low, high = targets.min(axis=0), targets.max(axis=0)
        span = high - low
        self.target_min_ = low
        self.target_scale_ = np.where(span > 0, (_TARGET_HIGH - _TARGET_LOW) / np.where(span > 0, span, 1.0), 0.0)
        self._fit_network(X, _TARGET_LOW + (targets - low) * self.target_scale_, columns, labels)
        return self

    def score(self, X, y, sample_weight=None):
        """R^2 on (X, y); for one target column from the server's evaluation of the network (its mean squared
        error on the scaled targets), else RegressorMixin's, from predict."""
        check_is_fitted(self, "network_")
        y = np.asarray(y, dtype=np.float64)
        column = y.reshape(len(y), -1)
        if (sample_weight is not None or column.shape[1] != 1 or len(y) < 2 or not self._single_target
                or not (self.target_scale_ > 0).all() or np.ptp(column) == 0):
            return super().score(X, y, sample_weight=sample_weight)
        scaled = _TARGET_LOW + (column - self.target_min_) * self.target_scale_
        squared = self._evaluate(X, scaled).mean_squared_error * len(y) / float(self.target_scale_[0]) ** 2
        return 1.0 - squared / float(((column - column.mean()) ** 2).sum())

    def predict(self, X):
        outputs = self._think(X)
        scale = np.where(self.target_scale_ > 0, self.target_scale_, 1.0)
        values = np.where(self.target_scale_ > 0, (outputs - _TARGET_LOW) / scale + self.target_min_,
                          self.target_min_)
        return values[:, 0] if self._single_target else values
