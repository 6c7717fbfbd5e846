"""The demo's pictures: valid PNG files of the expected size, not blank."""

import os
import struct
import sys

import numpy as np
import pytest

pytest.importorskip("matplotlib")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import pictures  # noqa: E402


@pytest.mark.parametrize("draw", [pictures.cracked_grid, pictures.boundary_with_selection])
def test_picture_is_a_png_of_the_size_and_not_blank(draw, tmp_path):
    path = draw(str(tmp_path))
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    assert struct.unpack(">II", head[16:24]) == (640, 480)
    import matplotlib.image

    pixels = matplotlib.image.imread(path)[:, :, :3]
    colours = np.unique(pixels.reshape(-1, 3), axis=0)
    assert len(colours) > 20  # more than a background and a frame
    # the drawing covers a fair part of the picture, not a corner
    assert (pixels.min(axis=2) < 0.9).mean() > 0.1
