"""Placement of the tests on the parallel runner's processes.

A test file runs whole in one process, as ``--dist loadfile`` would place it,
so that its module-level fixtures are built once; only the cases of a test
marked ``spread`` (independent cases that take long, each building what it
needs) carry no group, so they are handed out one by one to whichever process is
free.  The Makefile runs the tests with ``--dist loadgroup``, which places
tests by these groups.
"""

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "spread: the test's cases may run in separate processes")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.get_closest_marker("xdist_group") is None and item.get_closest_marker("spread") is None:
            item.add_marker(pytest.mark.xdist_group(item.location[0]))
