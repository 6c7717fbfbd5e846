"""The thread-count setting shared by every mesh operation."""

import pytest

import zentra


@pytest.fixture
def restore_threads():
    saved = zentra.get_num_threads()
    yield
    zentra.set_num_threads(saved)


def test_default_is_the_available_cores():
    import os

    assert zentra.get_num_threads() == len(os.sched_getaffinity(0))


@pytest.mark.usefixtures("restore_threads")
def test_set_and_get():
    zentra.set_num_threads(3)
    assert zentra.get_num_threads() == 3
    zentra.set_num_threads(1)
    assert zentra.get_num_threads() == 1


@pytest.mark.usefixtures("restore_threads")
@pytest.mark.parametrize(("value", "error"), [(0, ValueError), (-2, ValueError), (10**30, ValueError),
                                              (True, TypeError), (2.0, TypeError), ("2", TypeError)])
def test_bad_counts_are_refused_and_keep_the_setting(value, error):
    zentra.set_num_threads(2)
    with pytest.raises(error, match="set_num_threads"):
        zentra.set_num_threads(value)
    assert zentra.get_num_threads() == 2

