"""Double-precision reference implementations of the engine's networks and the writers of the cases the
engine tests compare against. The tests import it as `reference`, from conftest.py's folder
(tests/python); the writers run from tests/python as `python3 -m reference.make_NAME OUT_DIR`."""
