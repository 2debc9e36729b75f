"""A client of the Cogniflux server: train and run backpropagation networks over the session bus.

    import cogniflux
    with cogniflux.Client(signature="application/x-vnd.my-app") as client:
        client.learn(X, y, layers=(2, 4, 1), seed=7)
        outputs = client.think(X)

The estimators of scikit-learn's kind are in cogniflux.sklearn (which needs scikit-learn).
"""

from .client import Client, Evaluation, Exported, LearnResult, Progress, new_request_token
from .errors import (BusError, CognifluxError, CognifluxTimeout, NetworkChanged, ServerError, ServerGone,
                     ServerNotRunning)

__version__ = "0.1.0"

__all__ = [
    "Client", "Evaluation", "Exported", "LearnResult", "Progress", "new_request_token",
    "BusError", "CognifluxError", "CognifluxTimeout", "NetworkChanged", "ServerError", "ServerGone",
    "ServerNotRunning",
]
