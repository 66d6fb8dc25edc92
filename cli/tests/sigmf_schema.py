"""Validation of what the tools write against SigMF's own JSON schema, when it is on this machine
(THRESH_SIGMF_SCHEMA_DIR, default /work/shared/sigmf); the tests that need it skip otherwise."""
import json
import os
import pathlib

import pytest

SCHEMA_DIR = pathlib.Path(os.environ.get("THRESH_SIGMF_SCHEMA_DIR", "/work/shared/sigmf"))


def validate_meta(doc):
    """Raises unless `doc` (a parsed .sigmf-meta) conforms to sigmf-schema.json; skips the test
    when the schema or python3-jsonschema is missing."""
    schema_file = SCHEMA_DIR / "sigmf-schema.json"
    if not schema_file.exists():
        pytest.skip(f"SigMF's schema is not at {schema_file}")
    jsonschema = pytest.importorskip("jsonschema")
    schema = json.loads(schema_file.read_text())
    jsonschema.validators.validator_for(schema)(schema).validate(doc)
