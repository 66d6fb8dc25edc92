"""Recordings on disk for the tests: raw cf32 files and SigMF pairs."""

import json

import numpy as np


def write_raw(path, z):
    """Writes complex64 samples `z` as a raw cf32_le file; returns its path as a string."""
    np.asarray(z, "<c8").tofile(path)
    return str(path)


def write_sigmf(folder, z, name="rec", annotations=(), fields=None, doc=None):
    """Writes folder/name.sigmf-{meta,data} holding `z`; returns the .sigmf-meta path.
    `fields` change the global object (None removes a key); `doc` changes the document."""
    g = {"core:datatype": "cf32_le", "core:version": "1.0.0"}
    g.update(fields or {})
    d = {"global": {k: v for k, v in g.items() if v is not None},
         "captures": [{"core:sample_start": 0}], "annotations": list(annotations)}
    d.update(doc or {})
    meta = folder / f"{name}.sigmf-meta"
    meta.write_text(json.dumps(d))
    write_raw(folder / f"{name}.sigmf-data", z)
    return str(meta)
