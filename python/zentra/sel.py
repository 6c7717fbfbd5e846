"""Constructors of element selections for UMesh.select.

The functions live in the native module, which registers itself as ``zentra.sel`` when zentra is
imported, so this file is not what an import runs. It is the source that tools reading the
package (type checkers beside ``sel.pyi``, documentation generators) find under this name; run
on its own, it hands over to the native module all the same.
"""

import sys

from ._zentra import sel as _native

sys.modules[__name__] = _native
