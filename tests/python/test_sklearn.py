"""The scikit-learn estimators against the real server on a private bus."""

import getpass
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.utils.estimator_checks import check_estimator, parametrize_with_checks

import cogniflux
from cogniflux.sklearn import CognifluxClassifier, CognifluxRegressor

def smooth_regression(samples=300, seed=0):
    """A smooth function of two inputs, with one or two target columns."""
    state = np.random.RandomState(seed)
    X = state.uniform(-2, 2, size=(samples, 2))
    y = np.column_stack([np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2, X[:, 0] * X[:, 1]])
    return X, y


@pytest.mark.parametrize("load, least", [(load_iris, 0.9), (load_breast_cancer, 0.93)])
def test_the_classifier_learns_a_real_set_with_labels_of_any_kind(server, load, least):
    data = load()
    labels = np.asarray(data.target_names)[data.target]  # strings, not the codes 0, 1, ...
    X_train, X_test, y_train, y_test = train_test_split(data.data, labels, test_size=0.3, stratify=labels,
                                                        random_state=0)
    model = CognifluxClassifier(random_state=0).fit(X_train, y_train)
    assert list(model.classes_) == sorted(data.target_names)
    assert model.score(X_test, y_test) >= least
    assert set(model.predict(X_test)) <= set(data.target_names)
    probabilities = model.predict_proba(X_test)
    assert probabilities.shape == (len(X_test), len(data.target_names))
    assert np.allclose(probabilities.sum(axis=1), 1) and (probabilities >= 0).all()
    assert (model.classes_[probabilities.argmax(axis=1)] == model.predict(X_test)).all()
    # The network was trained on the scaled inputs and their bias: one input more than the set's columns.
    assert model.layers_ == [data.data.shape[1] + 1, 32, len(data.target_names)]
    ranges = ",".join(f"{lo!r}:{hi!r}" for lo, hi in zip(X_train.min(axis=0), X_train.max(axis=0)))
    assert model.lineage_["annotations"] == {"estimator": "CognifluxClassifier", "bias_input": "1",
                                             "output_labels": ",".join(sorted(data.target_names)),
                                             "input_ranges": ranges}


@pytest.mark.parametrize("columns", [1, 2])
def test_the_regressor_learns_a_smooth_function_on_its_own_scale(server, columns):
    X, y = smooth_regression()
    y = y[:, 0] if columns == 1 else y
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    # Targets far outside the sigmoid's range: the estimator scales them in and back out.
    model = CognifluxRegressor(random_state=0).fit(X_train, 1000 + 50 * y_train)
    predicted = model.predict(X_test)
    assert predicted.shape == y_test.shape
    assert model.score(X_test, 1000 + 50 * y_test) >= 0.9


def test_a_fit_is_repeatable_with_its_random_state_and_under_the_users_signature(server):
    X, y = load_iris(return_X_y=True)
    first, second = CognifluxClassifier(random_state=3).fit(X, y), CognifluxClassifier(random_state=3).fit(X, y)
    assert first.signature_ == second.signature_ == "application/x-vnd.cogniflux-sklearn-" + getpass.getuser()
    assert first.network_file_ != second.network_file_
    assert first.network_ == second.network_
    assert np.array_equal(first.predict_proba(X), second.predict_proba(X))
    assert first.n_passes_ == second.n_passes_ and first.n_passes_ >= 1


def test_estimators_sharing_a_signature_each_predict_with_their_own_network(server, signature):
    X, y = smooth_regression()
    one = CognifluxRegressor(random_state=1, signature=signature, max_passes=50).fit(X, y[:, 0])
    alone = one.predict(X)
    two = CognifluxRegressor(random_state=2, signature=signature, max_passes=50).fit(X, y[:, 1])
    assert np.array_equal(one.predict(X), alone)
    assert not np.array_equal(two.predict(X), alone)
    with cogniflux.Client(signature=signature) as client:
        assert [n["generation"] for n in client.networks()] == [0, -1]


class Table:
    """A table with named columns as scikit-learn reads a DataFrame's: `columns` and the values as an array
    (the Debian packages the project depends on have no pandas)."""

    def __init__(self, values, columns):
        self.values = np.asarray(values, dtype=np.float64)
        self.columns = list(columns)
        self.shape = self.values.shape

    def __len__(self):
        return len(self.values)

    def __array__(self, dtype=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def swapped(self, a, b):
        order = list(range(len(self.columns)))
        order[a], order[b] = b, a
        return Table(self.values[:, order], [self.columns[i] for i in order])


def test_a_table_of_other_columns_is_refused_naming_them_unless_ignore_columns(server):
    data = load_iris()
    table = Table(data.data, data.feature_names)
    model = CognifluxClassifier(random_state=0, max_passes=50).fit(table, data.target)
    notes = model.lineage_["annotations"]
    assert notes["input_columns"] == "sepal length (cm),sepal width (cm),petal length (cm),petal width (cm)"
    assert notes["output_labels"] == "0,1,2"
    assert len(notes["input_ranges"].split(",")) == 4
    swapped = table.swapped(1, 2)
    refusal = ("the data's columns 2 and 3 are 'petal length (cm)','sepal width (cm)'; the network was trained "
               "on 'sepal width (cm)','petal length (cm)' (ignore_columns=True uses the data as it is)")
    for use in (model.predict, model.predict_proba, lambda X: model.score(X, data.target)):
        with pytest.raises(ValueError) as refused:
            use(swapped)
        assert str(refused.value) == refusal
    assert np.array_equal(model.predict(table), model.predict(data.data))  # an array's columns are not checked
    model.set_params(ignore_columns=True)
    with pytest.warns(UserWarning, match="far outside"):  # petal lengths where sepal widths were learned
        assert np.array_equal(model.predict(swapped), model.predict(swapped.values))


def test_inputs_far_outside_the_training_range_are_warned_of(server):
    X, y = load_iris(return_X_y=True)
    model = CognifluxClassifier(random_state=0, max_passes=50).fit(X, y)
    far = X[:3].copy()
    far[2, 3] = 40.0
    with pytest.warns(UserWarning, match=r"input column 4 holds 40\.0 at row 2, far outside the network's "
                                         r"training range 0\.1 to 2\.5"):
        model.predict(far)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.predict(X[:3])


def test_a_pickled_estimator_predicts_the_same_on_another_server(start_server):
    X, y = load_iris(return_X_y=True)
    first = start_server()
    model = CognifluxClassifier(random_state=0).fit(X, y)
    expected = model.predict_proba(X)
    saved = pickle.dumps(model)
    assert first.stop() == 0
    start_server()  # a fresh data directory: the network is not stored there
    restored = pickle.loads(saved)
    assert np.array_equal(restored.predict_proba(X), expected)
    assert np.array_equal(restored.predict_proba(X), expected)  # the second time from the store


def test_clone_keeps_the_parameters_and_drops_the_fit(server):
    model = CognifluxClassifier(hidden_layer_sizes=(8, 4), learning_rate=0.2, random_state=5)
    model.fit(*load_iris(return_X_y=True))
    copy = clone(model)
    assert copy.get_params() == model.get_params()
    assert not hasattr(copy, "network_") and not hasattr(copy, "classes_")
    copy.set_params(hidden_layer_sizes=(6,))
    assert copy.fit(*load_iris(return_X_y=True)).layers_ == [5, 6, 3]


def test_the_training_fields_through_the_estimators(server):
    X, y = load_iris(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)
    model = CognifluxClassifier(random_state=0, error_function="cross_entropy", output_function="softmax",
                                bias=True, shuffle=True, early_stopping=True, validation_fraction=0.2,
                                n_iter_no_change=20).fit(X_train, y_train)
    # predict_proba gives the softmax outputs themselves; score is the server's accuracy, that of predict.
    probabilities = model.predict_proba(X_test)
    assert np.allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert model.score(X_test, y_test) == (model.predict(X_test) == y_test).mean()
    assert model.score(X_test, y_test) >= 0.9
    # Early stopping held out a fifth of the samples and stopped within n_iter_no_change of the best pass.
    assert 1 <= model.best_pass_ <= model.n_passes_ <= model.best_pass_ + 20
    assert 0.0 <= model.validation_accuracy_ <= 1.0 and model.validation_error_ >= 0.0
    # A warm start goes on from the fitted network, which its lineage names as its parent.
    first_file = model.network_file_
    model.set_params(warm_start=True, early_stopping=False, max_passes=3).fit(X_train, y_train)
    assert model.lineage_.get("parent") == first_file, model.lineage_

    regression_X, regression_y = smooth_regression()
    regressor = CognifluxRegressor(random_state=0, max_passes=100).fit(regression_X, regression_y[:, 0])
    from sklearn.metrics import r2_score
    assert regressor.score(regression_X, regression_y[:, 0]) == pytest.approx(
        r2_score(regression_y[:, 0], regressor.predict(regression_X)), rel=1e-9)


@pytest.mark.parametrize("model, X, y, message", [
    (CognifluxClassifier(early_stopping=True, validation_fraction=1.5), [[0.0], [1.0]], [0, 1],
     "validation_fraction must be in"),
    (CognifluxClassifier(), [[0.0], [1.0]], ["a", "a"], "needs samples of at least two classes"),
    (CognifluxClassifier(hidden_layer_sizes=(0,)), [[0.0], [1.0]], [0, 1], "hidden_layer_sizes"),
    (CognifluxClassifier(tolerated_fraction=1.0), [[0.0], [1.0]], [0, 1], "tolerated_fraction must be in"),
    (CognifluxRegressor(), [[0.0], [np.nan]], [0, 1], "NaN"),
])
def test_bad_fits_are_refused_with_the_reason(server, model, X, y, message):
    with pytest.raises(ValueError, match=message):
        model.fit(X, y)


def user_networks():
    with cogniflux.Client(signature="application/x-vnd.cogniflux-sklearn-" + getpass.getuser()) as client:
        return [n["file"] for n in client.networks()]


def test_estimators_that_keep_no_networks_leave_nothing_behind(server):
    X, y = load_iris(return_X_y=True)
    kept = CognifluxClassifier(random_state=1, max_passes=50).fit(X, y)
    before = user_networks()
    assert before == [kept.network_file_]
    quick = {"max_passes": 30, "keep_networks": False}
    cross_val_score(CognifluxClassifier(**quick), X, y, cv=3)
    GridSearchCV(CognifluxRegressor(**quick), {"hidden_layer_sizes": [(4,), (8,)]}, cv=2).fit(*smooth_regression(60))
    check_estimator(CognifluxClassifier(**quick))
    dropped = CognifluxClassifier(random_state=2, **quick).fit(X, y)
    assert np.array_equal(dropped.predict(X[:5]), dropped.predict(X[:5]))  # imported for each, then removed
    assert user_networks() == before
    assert kept.remove_networks() == 1 and user_networks() == []
    assert kept.predict(X[:5]).shape == (5,)  # imported again, and kept: keep_networks is True
    assert len(user_networks()) == 1


# Every one of scikit-learn's estimator checks holds for both estimators; none is left out. The two that
# give pandas objects skip themselves where pandas is not installed (it is not among the packages of
# scripts/install-deps.sh). A shorter bound keeps the checks' many fits on random data quick.
@parametrize_with_checks([CognifluxClassifier(max_passes=300), CognifluxRegressor(max_passes=300)])
def test_scikit_learn_estimator_checks(server, estimator, check):
    check(estimator)
