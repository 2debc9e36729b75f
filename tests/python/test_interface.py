"""The client's values in the typed interface's types, without a bus."""

import json

import numpy as np
import pytest

from cogniflux import interface

REQUIRED = dict(layers=(2, 4, 1), learning_rate=0.5, momentum=0.9, tolerance=0.1)


@pytest.mark.parametrize("given, sent", [
    ({}, {}),
    (dict(max_passes=5, seed=7, tolerated_failures=2, keep_unconverged=True),
     {"max_passes": ("u", 5), "seed": ("u", 7), "tolerated_failures": ("u", 2), "keep_unconverged": ("b", True)}),
    # The server keeps a seed's 32 bits: -1 is all of them.
    (dict(seed=-1), {"seed": ("u", 4294967295)}),
    (dict(annotations={"estimator": "x", "bias_input": 1}),
     {"annotations": ("a{ss}", {"estimator": "x", "bias_input": "1"})}),
    (dict(error_function="cross_entropy", output_function="softmax", bias=True, shuffle=True,
          validation_fraction=0.25, patience=4, warm_start=-1, request_token="t-1"),
     {"error_function": ("s", "cross_entropy"), "output_function": ("s", "softmax"), "bias": ("b", True),
      "shuffle": ("b", True), "validation_fraction": ("d", 0.25), "patience": ("u", 4), "warm_start": ("i", -1),
      "request_token": ("s", "t-1")}),
    # Left at their defaults, as the envelope's learn left its fields out.
    (dict(tolerated_failures=0, keep_unconverged=False, bias=False, shuffle=False, annotations={}), {}),
])
def test_learn_settings_in_their_types(given, sent):
    settings = interface.learn_settings(**REQUIRED, **given)
    assert settings == {"layers": ("au", [2, 4, 1]), "learning_rate": ("d", 0.5), "momentum": ("d", 0.9),
                        "tolerance": ("d", 0.1), **sent}


@pytest.mark.parametrize("given, message", [
    (dict(max_passes=-1), "max_passes must be a whole number from 0 to 4294967295, got -1"),
    (dict(patience=2**32), "patience must be a whole number from 0 to 4294967295"),
    (dict(seed=2**32), "seed must be a whole number from -2147483648 to 4294967295"),
    (dict(seed=-2**31 - 1), "seed must be a whole number from -2147483648"),
    (dict(layers=(2, -4, 1)), r"layers\[1\] must be a whole number from 0"),
])
def test_a_setting_its_type_cannot_hold_is_refused_naming_it(given, message):
    with pytest.raises(ValueError, match=message):
        interface.learn_settings(**{**REQUIRED, **given})


def test_vectors_past_the_bus_array_limit_are_refused():
    assert interface.doubles(np.eye(2), "X") == [1.0, 0.0, 0.0, 1.0]
    assert len(interface.doubles(np.zeros(1 << 23), "X")) == 1 << 23  # 64 MiB exactly
    with pytest.raises(ValueError, match=r"^X is too large for one bus message \(67108872 bytes"):
        interface.doubles(np.zeros((1 << 23) + 1), "X")


def test_an_info_reads_as_the_listing_with_the_lineages_names():
    info = {"generation": ("i", -1), "file": ("s", "n-2"), "layers": ("au", [2, 4, 1]), "momentum": ("d", 0.9),
            "seed": ("u", 4294967295), "annotations": ("a{ss}", {"k": "v"}), "stopped_at_bound": ("b", True),
            "coming_later": ("s", "kept")}
    listing = interface.listing_of(info)
    assert {key: listing[key] for key in ("generation", "file", "layers", "momentum_term", "random_seed",
                                          "annotations", "stopped_at_bound", "coming_later")} == {
        "generation": -1, "file": "n-2", "layers": [2, 4, 1], "momentum_term": 0.9, "random_seed": -1,
        "annotations": {"k": "v"}, "stopped_at_bound": True, "coming_later": "kept"}
    # A member the info leaves out (not known) is None, as the listing had it.
    assert listing["created"] is None and listing["learning_rate"] is None and "momentum" not in listing


@pytest.mark.parametrize("lineage", [{"random_seed": 7, "curve": [[1, 0, 0.25]]}, '{"random_seed": 7}', None])
def test_an_export_file_reads_back_as_written(lineage):
    text = interface.make_export_file("1 network text\n", lineage)
    assert json.loads(text)["format"] == "cogniflux-network"
    expected = json.loads(lineage) if isinstance(lineage, str) else lineage
    assert interface.read_export_file(text) == ("1 network text\n", expected)


@pytest.mark.parametrize("text, message", [
    ("1 a network file alone", "the export is not JSON text"),
    ('{"format": "other", "version": 1, "network": ""}', "not a cogniflux-network file"),
    ('{"format": "cogniflux-network", "version": 2, "network": ""}', "of version 2, this client reads 1"),
    ('{"format": "cogniflux-network", "version": 1}', "holds no network text"),
])
def test_an_export_file_that_does_not_read_says_why(text, message):
    with pytest.raises(ValueError, match=message):
        interface.read_export_file(text)


@pytest.mark.parametrize("lineage, message", [("{not json", "the lineage is not JSON text"),
                                               ([1, 2], "the lineage must be a JSON object, got list")])
def test_a_lineage_that_is_no_json_object_is_refused(lineage, message):
    with pytest.raises(ValueError, match=message):
        interface.make_export_file("1 network", lineage)
