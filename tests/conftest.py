"""Placement of the tests on the parallel runner's processes.

A test file runs whole in one process, as ``--dist loadfile`` would place it,
so that its module-level fixtures are built once; only the cases of a test
marked ``spread`` (independent cases that take long, each building what it
needs) carry no group, so they are handed out one by one to whichever process is
free.  The Makefile runs the tests with ``--dist loadgroup``, which places
tests by these groups.

Tests marked ``lint`` (the static type check) run only when a ``-m``
expression names that mark, as ``make lint`` does: a plain run of the suite
leaves them out.
"""

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "spread: the test's cases may run in separate processes")
    config.addinivalue_line("markers", "lint: a static check, run by `make lint` (-m lint) and left out otherwise")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    if "lint" not in (config.option.markexpr or ""):
        lint = [item for item in items if item.get_closest_marker("lint") is not None]
        if lint:
            config.hook.pytest_deselected(items=lint)
            items[:] = [item for item in items if item.get_closest_marker("lint") is None]
    for item in items:
        if item.get_closest_marker("xdist_group") is None and item.get_closest_marker("spread") is None:
            item.add_marker(pytest.mark.xdist_group(item.location[0]))
