"""Malformed files: each must fail with InternalError naming what is wrong, never crash or
allocate what the file merely claims. The corpus is tests/data/bad (make_corpus.py rebuilds it)."""

import os

import numpy as np
import pytest

from zentra import InternalError, UMesh, build_cmesh

BAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "bad")

EXPECTED = {
    "truncated.json": "unterminated string at line 1 column 71",
    "version2.json": "unknown array version: 2",
    "dim_mismatch.json": "data and dimension must match in size",
    "dim_overflow.json": "data and dimension must match in size",
    "negative.json": "expected an unsigned integer at line 1",
    "duplicate.json": 'duplicate member "groups"',
    "deep.json": "nesting deeper than 1024 levels",
    "trailing.json": "trailing characters",
    "bad_utf8.json": "invalid UTF-8 at line 1",
    "unknown_type.json": 'unknown element type "PRISM6", expected one of VERTEX, SEG2',
    "alias.yaml": "anchors are not supported",
    "unknown_tag.yaml": 'unknown tag "!Sparse"',
    "two_docs.yaml": "several YAML documents",
    "deep.yaml": "nesting deeper than 1024 levels",
    "bad_utf8.yaml": "invalid YAML: invalid leading UTF-8 octet",
    "truncated.yaml": 'missing member "dim"',
    "points_truncated.vtk": "truncated points data",
    "points_huge.vtk": "truncated points data",
    "points_negative.vtk": 'expected a non-negative integer for the number of points, got "-4"',
    "points_fraction.vtk": 'expected a non-negative integer for the number of points, got "2.5"',
    "points_int.vtk": "expected Float32 or Float64",
    "offsets_decrease.vtk": "the offset of cell 1 decreases",
    "offsets_not_zero.vtk": "the cell offsets do not start at 0",
    "offsets_overrun.vtk": "the last cell offset does not match the connectivity size",
    "node_out_of_range.vtk": "refers to point 9 but there are only 4 points",
    "cell_type_256.vtk": "cell type 261 of cell 0 is above 255",
    "pentagonal_prism.vtk": "Unsupported cell type for VTK: PentagonalPrism",
    "polyhedron_overrun.vtk": "face stream of polyhedron cell 0 overruns",
    "counts_overrun.vtk": "cell 0 overruns the cell list",
    "counts_overrun_later.vtk": "cell 0 overruns the cell list",
    "wrong_dataset.vtk": "Wrong vtk data type: POLYDATA",
    "cell_data_count.vtk": 'the cell-data array "f" holds 2 values for 1 cells of 1 components',
    "cell_data_truncated.vtk": 'truncated cell-data "s" data',
    "scalars_no_lut.vtk": "the scalars s name no LOOKUP_TABLE",
    "family_negative.vtk": "the family array holds a negative value at position 0",
    "int64_inexact.vtk": 'the cell-data array "ids" holds the integer 9007199254740993, which a float64 value cannot',
    "cell_data_keyword.vtk": 'unknown legacy VTK keyword "COLOURS"',
    "keyword_latin1.vtk": 'unknown legacy VTK keyword "COUL\\xc9URS"',
    "name_latin1.vtk": "the array name is not valid UTF-8",
    "name_escaped_latin1.vtk": "the array name is not valid UTF-8",
    "string_overrun.vtk": "truncated string data",
    "bad_format.vtk": 'unknown legacy VTK file format "EBCDIC"',
    "not_vtk.vtk": "not a legacy VTK file",
    "binary_truncated.vtk": "truncated points data",
    "byte_order.vtu": 'unknown byte_order "MiddleEndian"',
    "header_type.vtu": 'unknown header_type "UInt16"',
    "compressor.vtu": 'unknown compressor "vtkBrotliDataCompressor"',
    "negative_connectivity.vtu": "negative",
    "types_above_255.vtu": "cell type 261 of cell 0 is above 255",
    "polydata.vtu": "Wrong vtk data type: PolyData",
    "cell_data_count.vtu": 'the cell-data array "f" holds 2 values for 1 cells of 1 components',
    "cell_data_type.vtu": 'unknown type "Complex128" of the cell-data "f" array',
    "cell_data_value.vtu": 'invalid Int8 value "300" in the cell-data "f" array',
    "family_negative.vtu": "the family array holds a negative value at position 0",
    "cell_data_appended.vtu": 'the cell-data "f" array declares 16 bytes, expected 8',
    "doctype.vtu": "document type declarations are not supported",
    "deep.vtu": "XML nesting deeper than 1024 levels",
    "bad_utf8.vtu": "invalid UTF-8 in the XML markup",
    "xml_malformed.vtu": "invalid XML",
    "base64_invalid.vtu": "invalid base64 data",
    "base64_short.vtu": "declares more bytes than the file holds",
    "appended_offset.vtu": "appended offset of the points array is past the end",
    "appended_truncated.vtu": "declares more bytes than the file holds",
    "appended_no_underscore.vtu": 'does not start with "_"',
    "compressed_block_count.vtu": "more compressed blocks than the file holds",
    "compressed_block_size.vtu": "declares 2147483648 bytes, expected 96",
    "compressed_bomb.vtu": "more data than its compressed blocks can hold",
    "zlib_larger.vtu": "zlib block larger than declared",
    "zlib_corrupt.vtu": "corrupt zlib block",
    "lzma_corrupt.vtu": "corrupt LZMA block",
    "lz4_corrupt.vtu": "corrupt LZ4 block",
    "cells_overflow.vtk": "truncated offsets data",
    "points_huge.vtu": "the points array holds 12 values, expected 3000000000000000000",
    "offsets_overrun.vtu": "the cell offsets overrun the connectivity",
    "node_out_of_range.vtu": "cell 0 refers to point 99 but there are only 4 points",
    "polyhedron_overrun.vtu": "the face stream of polyhedron cell 0 overruns",
    "trailing.vtu": "invalid XML",
    "piece_outside.pvtu": 'piece "sub/../../variants/meshio_None.vtu": the path leads out of the folder of the .pvtu '
                          'index (through "..")',
    "piece_absolute.pvtu": 'piece "/etc/hostname": the path leads out of the folder of the .pvtu index (an absolute',
    "piece_bad.pvtu": 'piece "zlib_corrupt.vtu": corrupt zlib block',
    "piece_missing.pvtu": 'piece "missing_piece.vtu": cannot open',
    "pvtu_no_grid.pvtu": "the .pvtu index has no PUnstructuredGrid element",
    "pvtu_malformed.pvtu": "invalid XML in the .pvtu index",
    "msh_truncated.msh": "MSH file, $Nodes at line 10 column 1: the node block's size 3 is more than the data holds",
    "msh_nodes_count.msh": "MSH file, $Nodes at line 17 column 1: the section declares 4 nodes, its blocks hold 3",
    "msh_missing_node.msh": "MSH file, $Elements: the element 1 names the node 9, which $Nodes does not",
    "msh_no_end_elements.msh": "MSH file, $Elements at line 22 column 1: expected $EndElements",
    "msh_node_twice.msh": "MSH file, $Nodes: the node tag 2 is listed twice",
    "msh_type21.msh": "MSH file, $Elements at line 20 column 1: gmsh element type 21 (10-node triangle) is not supported",
    "msh_version.msh": "MSH file, $MeshFormat at line 2 column 1: the MSH version 3.0 is not supported (4.1 and 2.2 are)",
    "msh_binary_short.msh": "MSH file, $Nodes at byte 79: the node block's size 3 is more than the data holds",
    "msh_binary_count.msh": "MSH file, $Nodes at byte 55: the number of nodes 1099511627776 is more than the data holds",
    "msh_name_unquoted.msh": "MSH file, $PhysicalNames at line 6 column 5: the quoted physical name does not end on its line",
    "msh_node_data_count.msh": 'MSH file, $NodeData at line 34 column 1: the view "T" declares 3 nodes, the section '
                               'holds 2',
    "msh_node_data_node.msh": 'MSH file, $NodeData: the view "T" names the node 9, which $Nodes does not list',
}


def test_corpus_and_table_agree():
    files = {f for f in os.listdir(BAD) if not f.endswith(".py")}
    assert files == set(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_bad_file(name):
    with pytest.raises(InternalError) as e:
        UMesh.read(os.path.join(BAD, name))
    assert EXPECTED[name] in str(e.value)


def _samples(tmp_path):
    """Valid files of every flavour we read, written by us and by VTK."""
    import numpy as np
    from io_meshes import fields_mesh, from_document, poly_doc

    out = []
    m = from_document(fields_mesh(), tmp_path)
    for ext in ["json", "yaml", "vtk", "vtu"]:
        p = tmp_path / f"ours.{ext}"
        m.write(str(p))
        out.append(p)
    p = tmp_path / "poly.vtk"
    from_document(poly_doc(), tmp_path).write(str(p))
    out.append(p)
    vtk = pytest.importorskip("vtk")
    from test_io_peers import vtk_grid

    g = vtk_grid(m)
    for comp in ["ZLib", "LZ4", "LZMA"]:
        for mode in ["Binary", "Appended"]:
            w = vtk.vtkXMLUnstructuredGridWriter()
            w.SetInputData(g)
            getattr(w, f"SetCompressorTypeTo{comp}")()
            getattr(w, f"SetDataModeTo{mode}")()
            w.SetEncodeAppendedData(True)
            p = tmp_path / f"vtk_{comp}_{mode}.vtu"
            w.SetFileName(str(p))
            w.Write()
            out.append(p)
    w = vtk.vtkUnstructuredGridWriter()
    w.SetInputData(g)
    w.SetFileTypeToBinary()
    w.SetFileVersion(42)
    p = tmp_path / "vtk42.vtk"
    w.SetFileName(str(p))
    w.Write()
    out.append(p)
    del np
    return out


def test_truncation_anywhere(tmp_path):
    """Cutting a valid file short gives an error (or, when only closing markup is lost, the same
    mesh), never a crash or a different mesh. Block YAML and legacy VTK have no closing
    delimiters, so a file cut at a line or section end can be a valid smaller one: for those only
    the absence of a crash counts."""
    for src in _samples(tmp_path):
        data = src.read_bytes()
        whole = UMesh.read(str(src)).to_json()
        cut = tmp_path / ("cut" + src.suffix)
        step = max(1, len(data) // 150)
        for n in list(range(0, len(data), step)) + [len(data) - 1]:
            cut.write_bytes(data[:n])
            try:
                got = UMesh.read(str(cut)).to_json()
            except InternalError:
                continue
            if src.suffix not in (".yaml", ".vtk"):
                assert got == whole, f"{src.name} cut at {n} of {len(data)} read as another mesh"


def test_vtu_arrays_of_many_read_pieces(tmp_path):
    """Arrays many times the reader's window are read in pieces, on several threads: the values
    come back bit for bit, and a file cut inside any of them is an error, never a shorter array."""
    ax = np.linspace(0.0, 1.0, 49)
    m = build_cmesh(ax, ax, ax)
    wide = np.random.default_rng(3).random((m.num_nodes(), 16))
    wide[::7, 3] = np.nan
    m.add_node_field("wide", wide)
    src = tmp_path / "large.vtu"
    m.write(str(src))
    got = UMesh.read(str(src))
    assert np.array_equal(got.coords(), m.coords())
    assert np.array_equal(got.blocks()["HEX8"], m.blocks()["HEX8"])
    assert got.node_fields()["wide"].tobytes() == wide.tobytes()
    data = src.read_bytes()
    cut = tmp_path / "cut.vtu"
    last = data.rindex(b"</AppendedData>") - 4  # where the last array's last byte is
    for n in np.linspace(len(data) // 20, last, 24).astype(int):
        cut.write_bytes(data[:n])
        with pytest.raises(InternalError):
            UMesh.read(str(cut))
