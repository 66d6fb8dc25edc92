"""Exact burst detection for GNU Radio flowgraphs: the thresh.detector block."""

from .thresh_python import *  # noqa: F401,F403
