"""Writes small VTK files in the layouts other writers produce (VTK's XML writer in every data
mode, encoding, compressor, header type and a block size that splits values; its legacy writer;
meshio), for the C++ test that reads each through windows of a few bytes.

Run from the repository root with the virtual environment: .venv/bin/python tests/data/variants/make_variants.py
"""

import os

import meshio
import numpy as np
import pyvista as pv
import vtk
from vtk.util.numpy_support import numpy_to_vtk

HERE = os.path.dirname(os.path.abspath(__file__))


def grid():
    ax = np.linspace(0.0, 1.0, 4)
    pts = np.array([[x, y, z] for z in ax for y in ax for x in ax])
    conn = []
    for k in range(3):
        for j in range(3):
            for i in range(3):
                n = lambda a, b, c: (c * 4 + b) * 4 + a  # noqa: E731
                conn.append([n(i, j, k), n(i + 1, j, k), n(i + 1, j + 1, k), n(i, j + 1, k),
                             n(i, j, k + 1), n(i + 1, j, k + 1), n(i + 1, j + 1, k + 1), n(i, j + 1, k + 1)])
    return pts, np.array(conn, dtype=np.int64)


def vtk_grid(pts, conn):
    g = pv.UnstructuredGrid({pv.CellType.HEXAHEDRON: conn}, pts)
    rng = np.random.default_rng(3)
    f = numpy_to_vtk(rng.random((len(conn), 3)), deep=True)
    f.SetName("velocity")
    g.GetCellData().AddArray(f)
    fam = numpy_to_vtk(np.arange(len(conn), dtype=np.int32), deep=True)
    fam.SetName("family")
    g.GetCellData().AddArray(fam)
    return g


def main():
    pts, conn = grid()
    g = vtk_grid(pts, conn)
    compressors = {"none": "None", "zlib": "ZLib", "lz4": "LZ4", "lzma": "LZMA"}
    for mode in ("Binary", "Appended"):
        for encode in (True, False) if mode == "Appended" else (True,):
            for comp, name in compressors.items():
                for header in (32, 64):
                    w = vtk.vtkXMLUnstructuredGridWriter()
                    w.SetInputData(g)
                    tag = f"{mode.lower()}{'_b64' if mode == 'Appended' and encode else ''}_{comp}_h{header}"
                    w.SetFileName(os.path.join(HERE, f"vtk_{tag}.vtu"))
                    getattr(w, f"SetDataModeTo{mode}")()
                    w.SetEncodeAppendedData(encode)
                    getattr(w, f"SetCompressorTypeTo{name}")()
                    getattr(w, f"SetHeaderTypeToUInt{header}")()
                    w.SetBlockSize(96)  # several blocks per array
                    w.Write()
    w = vtk.vtkXMLUnstructuredGridWriter()
    w.SetInputData(g)
    w.SetFileName(os.path.join(HERE, "vtk_ascii.vtu"))
    w.SetDataModeToAscii()
    w.Write()
    for kind in ("ASCII", "Binary"):
        for version in (42, 51):
            w = vtk.vtkUnstructuredGridWriter()
            w.SetInputData(g)
            w.SetFileName(os.path.join(HERE, f"vtk_{kind.lower()}_{version}.vtk"))
            getattr(w, f"SetFileTypeTo{kind}")()
            w.SetFileVersion(version)
            w.Write()
    m = meshio.Mesh(pts, [("hexahedron", conn)], cell_data={"p": [np.linspace(0, 1, len(conn))]})
    for comp in (None, "zlib"):
        meshio.vtu.write(os.path.join(HERE, f"meshio_{comp}.vtu"), m, binary=True, compression=comp)
    meshio.vtk.write(os.path.join(HERE, "meshio_binary.vtk"), m, binary=True)
    meshio.vtk.write(os.path.join(HERE, "meshio_ascii.vtk"), m, binary=False)


if __name__ == "__main__":
    main()
