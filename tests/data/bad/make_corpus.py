"""Regenerates the bad-input corpus beside this script: `python make_corpus.py`.

Each file is a small, deliberately broken mesh file; test_io_bad.py lists the message each must
produce. Files are built by hand (not by a peer) so that every byte is intended."""

import base64
import lzma
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# --- JSON and YAML ----------------------------------------------------------------------------

TRI = ('{"coords":{"v":1,"dim":[3,3],"data":[0,0,0,1,0,0,0,1,0]},"element_blocks":{"TRI3":'
       '{"cell_type":"TRI3","connectivity":{"Regular":{"v":1,"dim":[1,3],"data":[0,1,2]}},'
       '"fields":{},"families":{"v":1,"dim":[1],"data":[0]},"groups":{}}}}')

put("truncated.json", TRI[:70])
put("version2.json", TRI.replace('{"v":1,"dim":[3,3]', '{"v":2,"dim":[3,3]'))
put("dim_mismatch.json", TRI.replace('"dim":[3,3]', '"dim":[4,3]'))
put("dim_overflow.json", TRI.replace('"dim":[3,3]', '"dim":[18446744073709551615,18446744073709551615]'))
put("negative.json", TRI.replace("[0,1,2]", "[0,-1,2]"))
put("duplicate.json", TRI.replace('"groups":{}', '"groups":{},"groups":{}'))
put("deep.json", TRI[:-1] + ',"x":' + "[" * 5000 + "]" * 5000 + "}")
put("trailing.json", TRI + " garbage")
put("bad_utf8.json", TRI.replace('"groups":{}', '"groups":{"\xff":[]}').encode("latin-1"))
put("unknown_type.json", TRI.replace('"cell_type":"TRI3"', '"cell_type":"PRISM6"'))

YAML = """coords:
  v: 1
  dim: [3, 3]
  data: [0, 0, 0, 1, 0, 0, 0, 1, 0]
element_blocks:
  TRI3:
    cell_type: TRI3
    connectivity: !Regular
      v: 1
      dim: [1, 3]
      data: [0, 1, 2]
    fields: {}
    families: {v: 1, dim: [1], data: [0]}
    groups: {}
"""
put("alias.yaml", YAML.replace("families: {v: 1, dim: [1], data: [0]}", "families: &f {v: 1, dim: [1], data: [0]}")
    + "extra: *f\n")
put("unknown_tag.yaml", YAML.replace("!Regular", "!Sparse"))
put("two_docs.yaml", YAML + "---\n" + YAML)
put("deep.yaml", YAML + "extra: " + "[" * 3000 + "]" * 3000 + "\n")
put("bad_utf8.yaml", YAML.replace("cell_type: TRI3", "cell_type: TRI\xfe").encode("latin-1"))
put("truncated.yaml", YAML[:150])

# --- legacy VTK -------------------------------------------------------------------------------

HEAD = "# vtk DataFile Version 5.1\nbad\nASCII\nDATASET UNSTRUCTURED_GRID\n"
PTS = "POINTS 4 double\n0 0 0 1 0 0 0 1 0 0 0 1\n"


def legacy(cells="CELLS 2 3\nOFFSETS vtktypeint64\n0 3\nCONNECTIVITY vtktypeint64\n0 1 2\n", types="CELL_TYPES 1\n5\n",
           head=HEAD, pts=PTS):
    return head + pts + cells + types


put("points_truncated.vtk", legacy(pts="POINTS 4 double\n0 0 0 1 0 0\n", cells="", types=""))
put("points_huge.vtk", legacy(pts="POINTS 1000000000000000 double\n0 0 0\n", cells="", types=""))
put("points_negative.vtk", legacy(pts="POINTS -4 double\n0 0 0\n", cells="", types=""))
put("points_fraction.vtk", legacy(pts="POINTS 2.5 double\n0 0 0\n", cells="", types=""))
put("points_int.vtk", legacy(pts="POINTS 1 int\n0 0 0\n", cells="", types=""))
put("offsets_decrease.vtk", legacy(cells="CELLS 4 3\nOFFSETS vtktypeint64\n0 3 2 3\nCONNECTIVITY vtktypeint64\n0 1 2\n",
                                   types="CELL_TYPES 3\n5 1 1\n"))
put("offsets_not_zero.vtk", legacy(cells="CELLS 2 3\nOFFSETS vtktypeint64\n1 3\nCONNECTIVITY vtktypeint64\n0 1 2\n"))
put("offsets_overrun.vtk", legacy(cells="CELLS 2 3\nOFFSETS vtktypeint64\n0 5\nCONNECTIVITY vtktypeint64\n0 1 2\n"))
put("node_out_of_range.vtk", legacy(cells="CELLS 2 3\nOFFSETS vtktypeint64\n0 3\nCONNECTIVITY vtktypeint64\n0 1 9\n"))
put("cell_type_256.vtk", legacy(types="CELL_TYPES 1\n261\n"))
put("pentagonal_prism.vtk", legacy(cells="CELLS 2 6\nOFFSETS vtktypeint64\n0 6\nCONNECTIVITY vtktypeint64\n0 1 2 3 0 1\n",
                                   types="CELL_TYPES 1\n15\n"))
put("polyhedron_overrun.vtk",
    legacy(cells="CELLS 2 6\nOFFSETS vtktypeint64\n0 6\nCONNECTIVITY vtktypeint64\n2 3 0 1 2 9\n", types="CELL_TYPES 1\n42\n"))
put("counts_overrun.vtk", legacy(head=HEAD.replace("5.1", "4.2"), cells="CELLS 1 4\n7 0 1 2\n"))
put("counts_overrun_later.vtk", legacy(head=HEAD.replace("5.1", "4.2"), cells="CELLS 2 4\n3 0 1 2\n",
                                      types="CELL_TYPES 2\n5 5\n"))
put("wrong_dataset.vtk", "# vtk DataFile Version 5.1\nbad\nASCII\nDATASET POLYDATA\n" + PTS)
put("bad_format.vtk", HEAD.replace("ASCII", "EBCDIC") + PTS)
put("not_vtk.vtk", "hello\n")
put("binary_truncated.vtk", (HEAD.replace("ASCII", "BINARY") + "POINTS 4 double\n").encode() + struct.pack(">5d", *range(5)))
put("cells_overflow.vtk", legacy(cells="CELLS 18446744073709551615 18446744073709551615\n"
                                 "OFFSETS vtktypeint64\n0 3\nCONNECTIVITY vtktypeint64\n0 1 2\n"))


# Cell data: one triangle, so every array needs one tuple.
put("cell_data_count.vtk", legacy() + "CELL_DATA 1\nFIELD FieldData 1\nf 1 2 double\n1 2\n")
put("cell_data_truncated.vtk", legacy() + "CELL_DATA 1\nSCALARS s double 1\nLOOKUP_TABLE default\n")
put("scalars_no_lut.vtk", legacy() + "CELL_DATA 1\nSCALARS s double 1\n1.5\n")
put("family_negative.vtk", legacy() + "CELL_DATA 1\nFIELD FieldData 1\nfamily 1 1 int\n-3\n")
put("int64_inexact.vtk", legacy() + "CELL_DATA 1\nFIELD FieldData 1\nids 1 1 vtktypeint64\n9007199254740993\n")
put("cell_data_keyword.vtk", legacy() + "CELL_DATA 1\nCOLOURS c 1\n0\n")
# Bytes that are not UTF-8, quoted back in the message and in a name (raw and %XX-escaped).
put("keyword_latin1.vtk", (legacy() + "CELL_DATA 1\nCOUL\xc9URS c 1\n0\n").encode("latin-1"))
put("name_latin1.vtk", (legacy() + "CELL_DATA 1\nFIELD f 1\nt\xe9 1 1 double\n0\n").encode("latin-1"))
put("name_escaped_latin1.vtk", legacy() + "CELL_DATA 1\nSCALARS t%E9 double 1\nLOOKUP_TABLE default\n0\n")
put("string_overrun.vtk", (HEAD.replace("ASCII", "BINARY") + "POINTS 0 double\n\nCELL_DATA 0\n"
                           "FIELD FieldData 1\nnames 1 1 string\n").encode() + b"\x7f\xff\xffabc")

# --- VTU --------------------------------------------------------------------------------------


def vtu(arrays, attrs='byte_order="LittleEndian" header_type="UInt32"', appended=None, npts=4, ncells=1, prolog=""):
    pts, cells = arrays
    s = (f'<?xml version="1.0"?>\n{prolog}<VTKFile type="UnstructuredGrid" version="1.0" {attrs}>\n'
         f'<UnstructuredGrid><Piece NumberOfPoints="{npts}" NumberOfCells="{ncells}">\n'
         f"<Points>{pts}</Points>\n<Cells>{cells}</Cells>\n</Piece></UnstructuredGrid>\n")
    s = s.encode()
    if appended is not None:
        s += b'<AppendedData encoding="raw">\n_' + appended + b"\n</AppendedData>\n"
    return s + b"</VTKFile>\n"


def with_cell_data(text, arrays):
    return text.replace(b"</Piece>", b"<CellData>" + arrays.encode() + b"</CellData></Piece>")


def ascii_array(name, typ, values, comps=1):
    return (f'<DataArray type="{typ}" Name="{name}" NumberOfComponents="{comps}" format="ascii">'
            f'{" ".join(map(str, values))}</DataArray>\n')


PTS_A = ascii_array("Points", "Float64", [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], 3)
CELLS_A = (ascii_array("connectivity", "Int64", [0, 1, 2]) + ascii_array("offsets", "Int64", [3])
           + ascii_array("types", "UInt8", [5]))

put("byte_order.vtu", vtu((PTS_A, CELLS_A), attrs='byte_order="MiddleEndian"'))
put("header_type.vtu", vtu((PTS_A, CELLS_A), attrs='byte_order="LittleEndian" header_type="UInt16"'))
put("compressor.vtu", vtu((PTS_A, CELLS_A), attrs='byte_order="LittleEndian" compressor="vtkBrotliDataCompressor"'))
put("negative_connectivity.vtu", vtu((PTS_A, ascii_array("connectivity", "Int64", [0, -1, 2])
                                      + ascii_array("offsets", "Int64", [3]) + ascii_array("types", "UInt8", [5]))))
put("types_above_255.vtu", vtu((PTS_A, ascii_array("connectivity", "Int64", [0, 1, 2])
                                + ascii_array("offsets", "Int64", [3]) + ascii_array("types", "Int32", [261]))))
put("polydata.vtu", b'<?xml version="1.0"?>\n<VTKFile type="PolyData" version="1.0"><PolyData/></VTKFile>\n')
put("doctype.vtu", vtu((PTS_A, CELLS_A), prolog='<!DOCTYPE VTKFile [<!ENTITY x "1">]>\n'))
put("deep.vtu", vtu((PTS_A + "<a>" * 2000 + "</a>" * 2000, CELLS_A)))
put("bad_utf8.vtu", vtu((PTS_A, CELLS_A)).replace(b"Piece", b"Pi\xffce", 1))
put("xml_malformed.vtu", vtu((PTS_A, CELLS_A))[:-30])

POINTS_BYTES = struct.pack("<12d", 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1)


def binary_array(name, typ, payload, comps=1):
    text = base64.b64encode(payload).decode()
    return f'<DataArray type="{typ}" Name="{name}" NumberOfComponents="{comps}" format="binary">{text}</DataArray>\n'


put("base64_invalid.vtu", vtu((binary_array("Points", "Float64", struct.pack("<I", 96) + POINTS_BYTES, 3)
                               .replace("AAAA", "AA*A", 1), CELLS_A)))
put("base64_short.vtu", vtu((binary_array("Points", "Float64", struct.pack("<I", 96) + POINTS_BYTES[:40], 3), CELLS_A)))


def appended_array(name, typ, offset, comps=1):
    return f'<DataArray type="{typ}" Name="{name}" NumberOfComponents="{comps}" format="appended" offset="{offset}"/>\n'


put("appended_offset.vtu", vtu((appended_array("Points", "Float64", 500, 3), CELLS_A),
                               appended=struct.pack("<I", 96) + POINTS_BYTES))
put("appended_truncated.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A),
                                  appended=struct.pack("<I", 96) + POINTS_BYTES[:50]))
put("appended_no_underscore.vtu",
    vtu((appended_array("Points", "Float64", 0, 3), CELLS_A), appended=b"").replace(b"\n_", b"\nX"))


def compressed(blocks, block_size, last, csizes, data):
    return struct.pack(f"<{3 + len(csizes)}I", blocks, block_size, last, *csizes) + data


Z = zlib.compress(POINTS_BYTES)
ZATTRS = 'byte_order="LittleEndian" header_type="UInt32" compressor="vtkZLibDataCompressor"'
put("compressed_block_count.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A), attrs=ZATTRS,
                                      appended=compressed(2**31, 96, 0, [len(Z)], Z)))
put("compressed_block_size.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A), attrs=ZATTRS,
                                     appended=compressed(1, 2**31, 0, [len(Z)], Z)))
BOMB = zlib.compress(b"\0" * 10000)
put("compressed_bomb.vtu", vtu((PTS_A, appended_array("connectivity", "Int64", 0) + ascii_array("offsets", "Int64", [3])
                                + ascii_array("types", "UInt8", [5])), attrs=ZATTRS,
                               appended=compressed(1, 2**30, 0, [len(BOMB)], BOMB)))
put("zlib_larger.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A), attrs=ZATTRS, npts=3,
                           appended=compressed(1, 72, 0, [len(Z)], Z)))
put("zlib_corrupt.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A), attrs=ZATTRS,
                            appended=compressed(1, 96, 0, [len(Z)], Z[:5] + b"\x13\x37" * 4 + Z[13:])))
X = lzma.compress(POINTS_BYTES)
put("lzma_corrupt.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A),
                            attrs=ZATTRS.replace("ZLib", "LZMA"),
                            appended=compressed(1, 96, 0, [len(X)], X[:20] + b"\xff" * 10 + X[30:])))
put("lz4_corrupt.vtu", vtu((appended_array("Points", "Float64", 0, 3), CELLS_A),
                           attrs=ZATTRS.replace("ZLib", "LZ4"), appended=compressed(1, 96, 0, [8], b"\xff" * 8)))

put("cell_data_count.vtu", with_cell_data(vtu((PTS_A, CELLS_A)), ascii_array("f", "Float64", [1, 2])))
put("cell_data_type.vtu", with_cell_data(vtu((PTS_A, CELLS_A)), ascii_array("f", "Complex128", [1])))
put("cell_data_value.vtu", with_cell_data(vtu((PTS_A, CELLS_A)), ascii_array("f", "Int8", [300])))
put("family_negative.vtu", with_cell_data(vtu((PTS_A, CELLS_A)), ascii_array("family", "Int32", [-1])))
put("cell_data_appended.vtu", with_cell_data(vtu((PTS_A, CELLS_A), appended=struct.pack("<I", 16) + b"\0" * 16),
                                             appended_array("f", "Float64", 0)))

# Counts, offsets, node numbers and face streams of the XML form.
put("points_huge.vtu", vtu((PTS_A, CELLS_A), npts=10**18))
put("offsets_overrun.vtu", vtu((PTS_A, ascii_array("connectivity", "Int64", [0, 1, 2]) + ascii_array("offsets", "Int64", [9])
                                + ascii_array("types", "UInt8", [5]))))
put("node_out_of_range.vtu", vtu((PTS_A, ascii_array("connectivity", "Int64", [0, 1, 99])
                                  + ascii_array("offsets", "Int64", [3]) + ascii_array("types", "UInt8", [5]))))
put("polyhedron_overrun.vtu", vtu((PTS_A, ascii_array("connectivity", "Int64", [0, 1, 2, 3])
                                   + ascii_array("offsets", "Int64", [4]) + ascii_array("types", "UInt8", [42])
                                   + ascii_array("faces", "Int64", [9, 3, 0, 1, 2])
                                   + ascii_array("faceoffsets", "Int64", [5]))))
put("trailing.vtu", vtu((PTS_A, CELLS_A)) + b"garbage<a>")

# --- parallel collections (.pvtu) -------------------------------------------------------------


def pvtu(*sources):
    pieces = "".join(f'<Piece Source="{s}"/>' for s in sources)
    return ('<?xml version="1.0"?>\n<VTKFile type="PUnstructuredGrid" version="1.0">\n'
            f'<PUnstructuredGrid GhostLevel="0">{pieces}</PUnstructuredGrid>\n</VTKFile>\n')


# Pieces named outside the index's folder are refused before anything is read.
put("piece_outside.pvtu", pvtu("trailing.vtu", "sub/../../variants/meshio_None.vtu"))
put("piece_absolute.pvtu", pvtu("/etc/hostname"))
put("piece_bad.pvtu", pvtu("zlib_corrupt.vtu"))
put("piece_missing.pvtu", pvtu("missing_piece.vtu"))
put("pvtu_no_grid.pvtu", '<VTKFile type="PUnstructuredGrid"></VTKFile>')
put("pvtu_malformed.pvtu", pvtu("zlib_corrupt.vtu")[:-20])

# --- Gmsh MSH -----------------------------------------------------------------------------------

MSH41 = ("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Entities\n0 0 1 0\n1 0 0 0 1 1 0 0 0\n$EndEntities\n"
         "$Nodes\n1 3 1 3\n2 1 0 3\n1\n2\n3\n0 0 0\n1 0 0\n0 1 0\n$EndNodes\n"
         "$Elements\n1 1 1 1\n2 1 2 1\n1 1 2 3\n$EndElements\n")
MSH22 = ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n2 7 \"lost\n$EndPhysicalNames\n"
         "$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n$Elements\n1\n1 2 2 5 1 1 2 3\n$EndElements\n")


def msh41_binary(node_count=3, cut=0):
    size = struct.Struct("<Q")
    body = b"$MeshFormat\n4.1 1 8\n" + struct.pack("<i", 1) + b"\n$EndMeshFormat\n$Nodes\n"
    body += size.pack(1) + size.pack(node_count) + size.pack(1) + size.pack(3)
    body += struct.pack("<iii", 2, 1, 0) + size.pack(node_count)
    body += b"".join(size.pack(t) for t in (1, 2, 3)) + struct.pack("<9d", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    body += b"\n$EndNodes\n"
    return body[:len(body) - cut] if cut else body


put("msh_truncated.msh", MSH41[:MSH41.index("1 0 0\n0 1 0")])
put("msh_nodes_count.msh", MSH41.replace("1 3 1 3\n", "1 4 1 4\n"))
put("msh_missing_node.msh", MSH41.replace("1 1 2 3\n$End", "1 1 2 9\n$End"))
put("msh_no_end_elements.msh", MSH41.replace("$EndElements\n", ""))
put("msh_node_twice.msh", MSH41.replace("1\n2\n3\n0 0 0", "1\n2\n2\n0 0 0"))
put("msh_type21.msh", MSH41.replace("2 1 2 1\n1 1 2 3", "2 1 21 1\n1 1 2 3 1 2 3 1 2 3 1"))
put("msh_version.msh", MSH41.replace("4.1 0 8", "3.0 0 8"))
put("msh_binary_short.msh", msh41_binary(cut=40))
put("msh_binary_count.msh", msh41_binary(node_count=1 << 40))
put("msh_name_unquoted.msh", MSH22)
