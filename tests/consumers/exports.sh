#!/usr/bin/env bash
# The shared library exports exactly its public functions: the nine entry points
# plus thresh_version and thresh_isa, and no symbol of its internals.
# Usage: exports.sh LIBRARY
set -euo pipefail
want="copy_above copy_batch count_thresh count_thresh_avx excl_prefix_sum rw_excl_prefix_sum
thresh thresh2 thresh_isa thresh_many thresh_version"
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [[ $got != "$(tr ' ' '\n' <<<"$want" | sort)" ]]; then
  echo "exports of $1 differ from the public functions (< exported, > expected):" >&2
  diff <(echo "$got") <(tr ' ' '\n' <<<"$want" | sort) >&2 || true
  exit 1
fi
