"""The server's typed interface (docs/dbus-api.md): its names, and the client's values in its types.

The settings of a learn become the ``a{sv}`` of Learn, a network's info becomes the listing dict that
Client.networks() has always given (the lineage's names: random_seed, momentum_term), and an export file is
made and read as ExportNetwork and ImportNetwork have it. Nothing here blocks or needs a connection.
"""

import json

import numpy as np

SERVICE = "org.cogniflux.Cogniflux1"
OBJECT_PATH = "/org/cogniflux/Cogniflux1"
INTERFACE = "org.cogniflux.Cogniflux1"
LEARN_INTERFACE = "org.cogniflux.Cogniflux1.Learn"
# Every learn job is an object below this path.
JOBS_PATH = "/org/cogniflux/Cogniflux1/learn"
ERROR_PREFIX = "org.cogniflux.Cogniflux1.Error."
PROPERTIES = "org.freedesktop.DBus.Properties"

# The states a job ends in.
ENDED_STATES = ("finished", "failed", "cancelled")

# The bus refuses an array longer than 64 MiB and drops the sender that tries.
MAX_ARRAY_BYTES = 1 << 26

_U32_TOP = (1 << 32) - 1

# The info's names of the lineage's members where the listing has others.
_LISTING_NAMES = {"momentum": "momentum_term", "seed": "random_seed"}
# The members every listing holds, None when not known (the info leaves those out).
_LISTED = ("generation", "file", "created", "layers", "learning_rate", "momentum_term", "tolerance", "random_seed",
           "tolerated_failures", "passes", "unlearned", "patterns", "final_error", "training_seconds",
           "data_digest", "origin", "annotations", "size_bytes")

EXPORT_FORMAT = "cogniflux-network"
EXPORT_VERSION = 1


def _unsigned(name, value):
    number = int(value)
    if not 0 <= number <= _U32_TOP:
        raise ValueError(f"{name} must be a whole number from 0 to {_U32_TOP}, got {value!r}")
    return number


def learn_settings(layers, learning_rate, momentum, tolerance, max_passes=None, seed=None, tolerated_failures=0,
                   keep_unconverged=False, annotations=None, error_function=None, output_function=None, bias=False,
                   shuffle=False, validation_fraction=None, patience=None, warm_start=None, request_token=None,
                   validation_inputs=None, validation_outputs=None):
    """The settings a{sv} of Learn, as jeepney sends it (key: (signature, value)); a setting left at its
    default is left out, as the envelope's learn left its field out. `validation_inputs` and
    `validation_outputs` are the rows of validation patterns of one's own, one after the other (as doubles()
    gives them). ValueError for a value its type cannot hold, naming the setting."""
    settings = {
        "layers": ("au", [_unsigned(f"layers[{i}]", n) for i, n in enumerate(layers)]),
        "learning_rate": ("d", float(learning_rate)),
        "momentum": ("d", float(momentum)),
        "tolerance": ("d", float(tolerance)),
    }
    if max_passes is not None:
        settings["max_passes"] = ("u", _unsigned("max_passes", max_passes))
    if seed is not None:
        # The server keeps the seed's 32 bits: a negative seed is sent as the same bits.
        if not -(1 << 31) <= int(seed) <= _U32_TOP:
            raise ValueError(f"seed must be a whole number from {-(1 << 31)} to {_U32_TOP}, got {seed!r}")
        settings["seed"] = ("u", int(seed) & _U32_TOP)
    if tolerated_failures:
        settings["tolerated_failures"] = ("u", _unsigned("tolerated_failures", tolerated_failures))
    if keep_unconverged:
        settings["keep_unconverged"] = ("b", True)
    if annotations:
        settings["annotations"] = ("a{ss}", {str(key): str(value) for key, value in annotations.items()})
    if error_function is not None:
        settings["error_function"] = ("s", str(error_function))
    if output_function is not None:
        settings["output_function"] = ("s", str(output_function))
    if bias:
        settings["bias"] = ("b", True)
    if shuffle:
        settings["shuffle"] = ("b", True)
    if validation_fraction is not None:
        settings["validation_fraction"] = ("d", float(validation_fraction))
    if patience is not None:
        settings["patience"] = ("u", _unsigned("patience", patience))
    if warm_start is not None:
        settings["warm_start"] = ("i", int(warm_start))
    if validation_inputs is not None:
        settings["validation_inputs"] = ("ad", list(validation_inputs))
    if validation_outputs is not None:
        settings["validation_outputs"] = ("ad", list(validation_outputs))
    if request_token is not None:
        settings["request_token"] = ("s", request_token)
    return settings


def check_size(array, what):
    """Raises ValueError when the doubles of `array` would not fit in one bus message."""
    size = np.asarray(array).size * 8
    if size > MAX_ARRAY_BYTES:
        raise ValueError(f"{what} is too large for one bus message ({size} bytes of doubles, at most "
                         f"{MAX_ARRAY_BYTES}): send fewer patterns")


def doubles(array, what):
    """The rows of `array` one after the other, as the list an ``ad`` takes; ValueError when they would
    not fit in one bus message."""
    check_size(array, what)
    return np.ascontiguousarray(array, dtype=np.float64).ravel().tolist()


def plain(value):
    """A value of a variant (signature, value) as Python has it, nested variants opened."""
    if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], str):
        value = value[1]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


def listing_of(info):
    """A network's info (a{sv}) as the listing dict: the lineage's names, every member of a listing there
    (None when not known), and the info's other members as they came."""
    listing = dict.fromkeys(_LISTED)
    for key, value in plain(info).items():
        listing[_LISTING_NAMES.get(key, key)] = value
    seed = listing["random_seed"]
    if seed is not None and seed > (1 << 31) - 1:
        listing["random_seed"] = seed - (1 << 32)  # the seed's bits, as the lineage keeps them
    return listing


def make_export_file(network, lineage):
    """The export file of a network's text and its lineage (a dict, JSON text, or None)."""
    if isinstance(lineage, str):
        try:
            lineage = json.loads(lineage)
        except ValueError as error:
            raise ValueError(f"the lineage is not JSON text: {error}") from None
    if lineage is not None and not isinstance(lineage, dict):
        raise ValueError(f"the lineage must be a JSON object, got {type(lineage).__name__}")
    return json.dumps({"format": EXPORT_FORMAT, "version": EXPORT_VERSION, "lineage": lineage, "network": network},
                      indent=2) + "\n"


def read_export_file(text):
    """(network text, lineage dict or None) of an export file; ValueError saying what is wrong."""
    try:
        exported = json.loads(text)
    except ValueError as error:
        raise ValueError(f"the export is not JSON text: {error}") from None
    if not isinstance(exported, dict) or exported.get("format") != EXPORT_FORMAT:
        raise ValueError(f"the export is not a {EXPORT_FORMAT} file")
    if exported.get("version") != EXPORT_VERSION:
        raise ValueError(f"the export is of version {exported.get('version')!r}, this client reads "
                         f"{EXPORT_VERSION}")
    if not isinstance(exported.get("network"), str):
        raise ValueError("the export holds no network text")
    return exported["network"], exported.get("lineage")
