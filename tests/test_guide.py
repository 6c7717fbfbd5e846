"""docs/guide.md runs as shown: every >>> line is executed and its printed output compared."""

import doctest
import os

import pytest

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "guide.md")


def test_guide_examples_print_what_the_guide_shows():
    pytest.importorskip("meshio")
    pytest.importorskip("pyvista")
    result = doctest.testfile(GUIDE, module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 40
    assert result.failed == 0
